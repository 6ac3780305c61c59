export function SoundboardPanel() {
  return (
    <section className="soundboard-page panel">
      <h2>Soundboard</h2>
    </section>
  );
}
