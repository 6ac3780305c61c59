// The account state as the shell answers it, its merge and the error texts.
import { texts } from "../texts";

export interface AuthUser {
  id: string;
  email: string;
}
export interface AuthState {
  signedIn: boolean;
  user: AuthUser | null;
  accessExpiresAt: number | null;
}

export const signedOutState: AuthState = { signedIn: false, user: null, accessExpiresAt: null };

export function asAuthState(value: unknown): AuthState {
  const v = (value ?? {}) as Partial<Record<keyof AuthState, unknown>>;
  const u = v.user as Partial<AuthUser> | null | undefined;
  return {
    signedIn: v.signedIn === true,
    user: u && typeof u === "object" ? { id: String(u.id ?? ""), email: String(u.email ?? "") } : null,
    accessExpiresAt: typeof v.accessExpiresAt === "number" ? v.accessExpiresAt : null,
  };
}

// Keeps the old objects where nothing changed, so screens are not disturbed.
export function mergeAuthState(old: AuthState, next: AuthState): AuthState {
  const sameUser =
    old.user === next.user ||
    (old.user !== null && next.user !== null && old.user.id === next.user.id && old.user.email === next.user.email);
  const user = sameUser ? old.user : next.user;
  if (old.signedIn === next.signedIn && sameUser && old.accessExpiresAt === next.accessExpiresAt) return old;
  return { signedIn: next.signedIn, user, accessExpiresAt: next.accessExpiresAt };
}

const HAN = /\p{Script=Han}/u;

export function accountErrorText(error: unknown): string {
  const text = error instanceof Error ? error.message : String(error);
  if (!HAN.test(text)) return text;
  if (text.includes("超时") || text.includes("过期")) return texts.accountSessionExpired;
  if (text.includes("网络") || text.includes("连接")) return texts.accountUnableToConnect;
  return texts.accountRequestFailed;
}
