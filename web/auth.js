// Signing in to a server with access control. A server without it answers
// the list without a token, and the page never shows any of this. One that
// has it answers 401: the page then hides the list and asks for an access
// token, learns from the server whose it is and whether it may change the
// list, and sends it with every call. A token that may only read shows the
// list without the controls that change it.
//
// The token is kept for the tab (sessionStorage), or on the device
// (localStorage) when the person ticks "remember"; signing out forgets it in
// both. A kept token the server no longer accepts (expired, revoked) is
// forgotten, and the form says why.

import * as api from '/api.js';
import { el } from '/dom.js';
import { clearNotice, reason, showError } from '/notice.js';
import { render } from '/render.js';
import { forgetList, state } from '/state.js';
import { stopPolling } from '/sync.js';

const storageKey = 'quorrel-token';
const emptyText = el.empty.textContent;
const loadingText = el.loading.textContent;

// Storage may be refused (a privacy setting): the token then lasts as long as the page.
function storedToken() {
  try {
    return sessionStorage.getItem(storageKey) ?? localStorage.getItem(storageKey);
  } catch {
    return null;
  }
}

function forgetToken() {
  try {
    sessionStorage.removeItem(storageKey);
    localStorage.removeItem(storageKey);
  } catch {
    // Nothing was kept.
  }
}

function keepToken(value, remember) {
  forgetToken();
  try {
    (remember ? localStorage : sessionStorage).setItem(storageKey, value);
  } catch {
    // Kept by this page alone.
  }
}

let token = null; // the token the page sends
let known = true; // whether the page knows what its token may do
let signedIn = () => {};

/** Takes what the server said of the token: null when it has no access control. */
function applyAccess(access) {
  known = true;
  state.readOnly = access !== null && access.scope !== 'write';
  if (state.readOnly) state.drafts.clear();
  el.addSection.hidden = state.readOnly;
  el.reorderHelp.hidden = state.readOnly;
  el.list.classList.toggle('is-read-only', state.readOnly);
  if (state.readOnly) el.list.removeAttribute('aria-describedby');
  else el.list.setAttribute('aria-describedby', el.reorderHelp.id);
  el.empty.textContent = state.readOnly ? 'Nothing to do yet.' : emptyText;
  el.account.hidden = access === null;
  el.accountName.textContent = access === null ? '' : `Signed in as ${access.name}${state.readOnly ? ' (read only)' : ''}`;
  render();
}

function setSignInError(text) {
  el.signInError.textContent = text;
  if (text) el.token.setAttribute('aria-invalid', 'true');
  else el.token.removeAttribute('aria-invalid');
}

const pageLoading = document.getElementById('page-loading');
let revealed = false;

/**
 * Shows the list and the add form, hidden from the first paint until the
 * page knows it may show them: the server answered, or could not be
 * reached, without asking for a token. The first time, on the list's own
 * address, the add form's title takes focus.
 */
export function reveal() {
  if (state.locked || !el.content.hidden) return;
  pageLoading.hidden = true;
  el.content.hidden = false;
  el.refresh.hidden = false;
  if (revealed) return;
  revealed = true;
  const idle = !document.activeElement || document.activeElement === document.body;
  if (idle && location.pathname === '/' && !el.addSection.hidden) el.addTitle.focus();
}

/** Hides the list and asks for a token; `why` says what became of the last one. */
function lock(why) {
  state.locked = true;
  stopPolling();
  pageLoading.hidden = true;
  el.content.hidden = true;
  el.refresh.hidden = true;
  el.account.hidden = true;
  el.signIn.hidden = false;
  el.token.value = '';
  setSignInError(why);
  el.token.focus();
}

function useToken(value) {
  token = value;
  api.useToken(value);
}

/** A 401 to a call made with the page's current token (or none): the server wants another. */
function refused(err, sent) {
  if (state.locked || sent !== token) return; // the form is up already, or the call predates a sign-in
  const had = token !== null;
  useToken(null);
  forgetToken();
  lock(had ? `Your token is no longer accepted: ${err.message}.` : '');
}

async function signIn(event) {
  event.preventDefault();
  const value = el.token.value.trim();
  if (value === '') {
    setSignInError('Enter your access token.');
    el.token.focus();
    return;
  }
  const submit = el.signInForm.querySelector('[type="submit"]');
  submit.disabled = true;
  api.useToken(value);
  let access;
  try {
    access = await api.getAccess();
  } catch (err) {
    api.useToken(token);
    setSignInError(err.status === 401 ? `That token was not accepted: ${err.message}.` : `Could not sign in: ${reason(err)}.`);
    el.token.focus();
    el.token.select();
    return;
  } finally {
    submit.disabled = false;
  }
  // A server that asked for a token but has no access control now was restarted without it.
  if (access !== null) keepToken(value, el.remember.checked);
  useToken(access === null ? null : value);
  applyAccess(access);
  state.locked = false;
  setSignInError('');
  el.token.value = '';
  el.signIn.hidden = true;
  revealed = true;
  reveal();
  (state.readOnly ? el.list : el.addTitle).focus();
  signedIn();
}

function signOut() {
  useToken(null);
  forgetToken();
  forgetList();
  clearNotice();
  el.sync.textContent = '';
  el.loading.textContent = loadingText;
  render();
  lock('');
}

/**
 * Sets sign-in up; `onSignedIn` loads the list after each sign-in. Until the
 * server has said what a kept token may do, the add form stays hidden.
 */
export function start(onSignedIn) {
  signedIn = onSignedIn;
  api.onUnauthorized(refused);
  el.signInForm.addEventListener('submit', signIn);
  el.signOut.addEventListener('click', signOut);
  const kept = storedToken();
  if (kept === null) return;
  useToken(kept);
  known = false;
  el.addSection.hidden = true;
}

/**
 * Whether the page may load the list now: false while it asks for a token,
 * or when the server could not say what the kept token may do (then it says
 * why, and Refresh asks again).
 */
export async function ready() {
  if (state.locked) return false;
  if (known) return true;
  try {
    const access = await api.getAccess();
    if (access === null) {
      useToken(null);
      forgetToken();
    }
    applyAccess(access);
    return true;
  } catch (err) {
    if (err.status === 401) return false; // refused() asks for another token
    showError('Could not check the access token', err);
    if (!state.loaded) el.loading.textContent = 'The list could not be loaded. Press Refresh to try again.';
    return false;
  }
}
