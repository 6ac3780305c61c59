// The Account tab.
import { ExternalLink, LogOut, ShieldCheck, UserRound } from "../icons";
import { texts } from "../texts";
import { useAuth } from "./AuthProvider";

export function AccountPanel() {
  const { loading, signedIn, user, busy, error, message, openProfile, logout } = useAuth();
  if (loading) {
    return (
      <section className="account-page account-loading" aria-busy="true">
        <span className="spinner" aria-hidden="true" />
        <h2>{texts.accountLoading}</h2>
        <p>{texts.accountRestoring}</p>
      </section>
    );
  }
  if (!signedIn || !user) return null;
  return (
    <section className="account-page">
      <header className="account-header">
        <p className="account-kicker">{texts.accountLabel}</p>
        <h1>{texts.accountTitle}</h1>
      </header>
      <div className="account-layout">
        <div className="account-profile panel">
          <div className="account-identity">
            <span className="account-avatar" aria-hidden="true">
              <UserRound size={28} />
            </span>
            <div>
              <p className="account-profile-label">{texts.accountProfileLabel}</p>
              <h2>{user.email}</h2>
              <p className="account-user-id">
                {texts.accountUserId}
                {user.id}
              </p>
            </div>
          </div>
          <div className="account-actions">
            <button type="button" className="secondary-button" disabled={busy} onClick={() => void openProfile().catch(() => {})}>
              <ExternalLink size={16} aria-hidden="true" />
              {texts.accountManageProfile}
            </button>
            <button type="button" className="secondary-button danger" disabled={busy} onClick={() => void logout().catch(() => {})}>
              <LogOut size={16} aria-hidden="true" />
              {texts.accountSignOut}
            </button>
          </div>
          {(error || message) && (
            <p className={error ? "account-feedback is-error" : "account-feedback is-success"} role="status">
              {error ?? message}
            </p>
          )}
        </div>
        <aside className="account-side panel">
          <ShieldCheck size={22} aria-hidden="true" />
          <p>{texts.accountStoredSecurely}</p>
        </aside>
      </div>
    </section>
  );
}
