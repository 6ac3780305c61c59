export function AccountPanel() {
  return (
    <section className="account-page panel">
      <h2>Account</h2>
    </section>
  );
}
