// The title bar's account button: the Account tab when signed in, else the
// browser sign-in.
import { UserRound } from "../icons";
import { texts } from "../texts";
import { useAuth } from "./AuthProvider";

export function AccountButton({ active, onOpenAccount }: { active: boolean; onOpenAccount: () => void }) {
  const { signedIn, user, loading, busy, startBrowserLogin } = useAuth();
  const label = signedIn ? texts.accountLabel : texts.accountLogIn;
  const tooltip = signedIn ? user?.email || texts.accountLabel : texts.accountLogIn;
  let className = "toolbar-account toolbar-icon-button";
  if (signedIn) className += " is-signed-in";
  if (active) className += " active";
  return (
    <button
      type="button"
      className={className}
      aria-label={label}
      aria-current={active ? "page" : undefined}
      data-tooltip={tooltip}
      disabled={loading || busy}
      onClick={() => (signedIn ? onOpenAccount() : void startBrowserLogin("login").catch(() => {}))}
    >
      <UserRound size={18} />
    </button>
  );
}
