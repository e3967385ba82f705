// The one sign-in dialog a running flow may open when the program answers that nobody is signed
// in. One opener may be registered at a time, and one request is open at a time: flows that
// need a sign-in while it is open join it.
import { AUTH_REQUIRED, failureText } from "../../clients/accountSession";
import { invokeCommand } from "../../shared/ipc";

export const LOGIN_CANCELLED = "LOGIN_CANCELLED";
export const ACCOUNT_UI_UNAVAILABLE = "ACCOUNT_UI_UNAVAILABLE";
export const ACCOUNT_DIALOG_ALREADY_REGISTERED = "ACCOUNT_DIALOG_ALREADY_REGISTERED";

interface OpenRequest {
  promise: Promise<string>;
  complete: (userId: string) => void;
  cancel: () => void;
}

let opener: (() => void) | null = null;
let open: OpenRequest | null = null;

/** Registers the function that shows the dialog; gives the function that unregisters it, which
 * cancels a request still open. */
export function registerSignInDialog(show: () => void): () => void {
  if (opener) throw new Error(ACCOUNT_DIALOG_ALREADY_REGISTERED);
  opener = show;
  return () => {
    if (opener !== show) return;
    opener = null;
    cancelSignIn();
  };
}

/** Ends the open request with the signed-in user. */
export function completeSignIn(userId: string): void {
  const request = open;
  open = null;
  request?.complete(userId);
}

/** Ends the open request as cancelled. */
export function cancelSignIn(): void {
  const request = open;
  open = null;
  request?.cancel();
}

export function signInRequestOpen(): boolean {
  return open !== null;
}

function openRequest(): Promise<string> {
  if (open) return open.promise;
  if (!opener) return Promise.reject(ACCOUNT_UI_UNAVAILABLE);
  let complete!: (userId: string) => void;
  let cancel!: () => void;
  const promise = new Promise<string>((resolve, reject) => {
    complete = resolve;
    cancel = () => reject(LOGIN_CANCELLED);
  });
  // Nobody may be waiting any more when the request ends.
  promise.catch(() => {});
  open = { promise, complete, cancel };
  opener();
  return promise;
}

function abortable<T>(promise: Promise<T>, signal: AbortSignal | undefined): Promise<T> {
  if (!signal) return promise;
  return new Promise<T>((resolve, reject) => {
    const abort = () => reject(LOGIN_CANCELLED);
    signal.addEventListener("abort", abort, { once: true });
    const settle = () => signal.removeEventListener("abort", abort);
    promise.then(
      (value) => (settle(), resolve(value)),
      (failure: unknown) => (settle(), reject(failure)),
    );
  });
}

/** The signed-in user's id; when nobody is signed in, after the user signs in through the dialog.
 * "session" asks for the session's owner, "profile" for the profile's user id. */
export async function requireSignedInOwner(signal: AbortSignal | undefined, kind: "session" | "profile"): Promise<string> {
  if (signal?.aborted) throw LOGIN_CANCELLED;
  let owner: string;
  try {
    owner = kind === "session" ? String(await invokeCommand("account_session")) : (await invokeCommand("account_me")).profile.user_id;
  } catch (failure) {
    if (failureText(failure) !== AUTH_REQUIRED) throw failure;
    if (signal?.aborted) throw LOGIN_CANCELLED;
    return abortable(openRequest(), signal);
  }
  if (signal?.aborted) throw LOGIN_CANCELLED;
  return owner;
}
