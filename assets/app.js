"use strict";

// The host console. Every element is built with DOM calls and every server text goes in as text, so
// the page runs under a policy that allows no inline script or style. Nothing is kept in browser
// storage: the session lives in an HttpOnly cookie and the CSRF token only in this script's memory.

const POLL_MS = 5000;
const UNREADABLE = "The host returned an unreadable response.";
const NOT_COMPLETED = "The request could not complete.";
const UNREACHABLE = "The host could not be reached.";
const SESSION_ENDED = "Your session has ended. Sign in again to continue.";
// How long a success notice stays; failures stay until closed or replaced.
const NOTICE_MS = 6000;
const JOB_TITLES = { update: "Server update", backup: "Backup", restore_backup: "Restore backup" };
const CONFIRM_TEXTS = {
  stop: "People connected to this community will be disconnected.",
  restart: "Connected people will be disconnected while the server restarts.",
  archive: "This hides the stopped instance. Its community data, identity and assigned ports are kept so you can restore it.",
};
const PROGRESS_WORDS = { start: "Starting", stop: "Stopping" };

const state = {
  csrf: "",
  signedIn: false,
  busy: false,
  refreshing: false,
  refreshAgain: false,
  records: [],
  maintenanceActive: false,
  selected: new Set(),
  editing: null,
  createRequest: "",
  updateTargets: [],
  jobRequest: "",
  backupTarget: null,
  tls: false,
  noticeFromRefresh: false,
  releasesLoad: 0,
  backupsLoad: 0,
};

const cards = new Map();
const $ = (id) => document.getElementById(id);

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

function button(text, className, onClick, disabled) {
  const node = el("button", className, text);
  node.type = "button";
  node.disabled = Boolean(disabled);
  node.addEventListener("click", onClick);
  return node;
}

function uuid() {
  if (typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

function localTime(text) {
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? String(text) : date.toLocaleString();
}

function plural(count) {
  return `${count} instance${count === 1 ? "" : "s"} selected.`;
}

// ---- the call rule ----

class CallFailure extends Error {}

async function api(path, method = "GET", body = undefined) {
  const headers = { "Content-Type": "application/json" };
  if (method !== "GET") headers["X-CSRF-Token"] = state.csrf;
  let response;
  try {
    response = await fetch(`/api/v1${path}`, {
      method,
      credentials: "same-origin",
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  } catch {
    showReachable(false);
    throw new CallFailure(UNREACHABLE);
  }
  showReachable(true);
  let answer;
  try {
    answer = await response.json();
  } catch {
    answer = { error: UNREADABLE };
  }
  if (response.status === 401) showSignIn(state.signedIn ? SESSION_ENDED : "");
  const message = answer && typeof answer === "object" && typeof answer.error === "string" ? answer.error : null;
  if (response.status < 200 || response.status > 299) throw new CallFailure(message || NOT_COMPLETED);
  if (answer === null || typeof answer !== "object" || message === UNREADABLE) throw new CallFailure(UNREADABLE);
  return answer;
}

// ---- notices ----

let noticeTimer = 0;
let noticeKind = "";
const narrowScreen = matchMedia("(max-width: 759px)");

// The status line is in view wherever the page is scrolled. On wide screens it is a popover in the side
// bar's free space, where it hides nothing. On narrow ones the page keeps room for it below the header;
// only when that place is scrolled out of view does it float at the top of the window. While a dialog
// is open it is a popover at the foot of the window, in the top layer above the dialog. `kind` is
// "progress" (stays until replaced), "success" (leaves by itself after NOTICE_MS) or "error" (stays
// until closed with its button or replaced).
function showNotice(text, kind = "progress") {
  const box = $("notice-box");
  const notice = $("notice");
  const failure = kind === "error";
  clearTimeout(noticeTimer);
  noticeKind = text ? kind : "";
  // Its place in the page lies just above the summary: is that place out of view?
  const floating = Boolean(text) && narrowScreen.matches && $("summary").getBoundingClientRect().top < 120;
  if (box.matches(":popover-open")) box.hidePopover();
  notice.textContent = text;
  notice.hidden = !text;
  box.hidden = !text;
  notice.classList.toggle("error", failure);
  box.classList.toggle("error", failure);
  $("notice-close").hidden = !failure;
  box.classList.toggle("floating", floating);
  const overDialog = document.querySelector("dialog[open]") !== null;
  if (text && (!narrowScreen.matches || overDialog) && typeof box.showPopover === "function") box.showPopover();
  if (text && kind === "success") noticeTimer = setTimeout(() => showNotice(""), NOTICE_MS);
  state.noticeFromRefresh = false;
}

// Any answer at all, a refusal included, shows the host can be reached; a request that got none shows
// it cannot.
function showReachable(reachable) {
  const host = $("host");
  host.classList.toggle("offline", !reachable);
  if (reachable) host.removeAttribute("title");
  else host.title = UNREACHABLE;
}

function failureText(error) {
  return error instanceof CallFailure ? error.message : NOT_COMPLETED;
}

// ---- focus ----

// Focus belongs to a control, not to an element. A card rebuilt by a refresh has new elements for the
// same controls, and a control disabled while an action runs cannot hold the focus (the browser drops
// it on the page's body). A focus anchor names the control, and the focus goes back to it as soon as
// it can take it again: to the same element, or on a rebuilt card to the control of the same name
// (else the one in the same place).
let pendingFocus = null;

function cardControls(card) {
  return [...card.querySelectorAll("input, button, a[href]")];
}

function controlName(control) {
  return control.matches("input.select") ? "select" : control.textContent;
}

function focusAnchor(node) {
  if (!(node instanceof HTMLElement) || node === document.body) return null;
  const card = node.closest("#instances article[data-id]");
  if (!card) return { node };
  return { node, card: card.dataset.id, name: controlName(node), index: cardControls(card).indexOf(node) };
}

function anchorTarget(anchor) {
  if (anchor.node.isConnected) return anchor.node;
  const entry = anchor.card ? cards.get(anchor.card) : null;
  if (!entry || !entry.node.isConnected) return null;
  const controls = cardControls(entry.node);
  return controls.find((c) => controlName(c) === anchor.name) || controls[Math.min(anchor.index, controls.length - 1)];
}

function focusLost() {
  const active = document.activeElement;
  return !active || active === document.body || !active.isConnected || active.disabled === true;
}

// Puts the focus on the anchor's control when the focus has nowhere else to be; a control that is
// disabled for now keeps the anchor waiting until a render enables it.
function returnFocus(anchor) {
  pendingFocus = null;
  if (!anchor || $("dashboard").hidden || !focusLost()) return;
  const target = anchorTarget(anchor);
  if (!target || target.closest("[hidden], dialog:not([open])")) return;
  if (target.disabled) pendingFocus = anchor;
  else target.focus();
}

// ---- dialogs ----

const dialogOpeners = new Map();

function openDialog(dialog, opener = document.activeElement) {
  if (dialog.open) return;
  dialogOpeners.set(dialog, focusAnchor(opener));
  dialog.showModal();
}

function closeDialog(dialog) {
  if (dialog.open) dialog.close();
}

function closeAllDialogs() {
  for (const dialog of document.querySelectorAll("dialog[open]")) dialog.close();
}

// The control that opened a dialog takes the focus back when it closes, also when its card was
// rebuilt meanwhile or the control is disabled by the action the dialog started.
function restoreFocus(event) {
  // A close event is queued; when the dialog has been opened again meanwhile, it is stale.
  if (event.target.open) return;
  const anchor = dialogOpeners.get(event.target);
  dialogOpeners.delete(event.target);
  returnFocus(anchor);
}

function confirmAction(title, description) {
  const dialog = $("confirm-dialog");
  const yes = $("confirm-yes");
  const cancel = $("confirm-cancel");
  $("confirm-title").textContent = title;
  $("confirm-description").textContent = description;
  return new Promise((resolve) => {
    let answer = false;
    const accept = () => {
      answer = true;
      dialog.close();
    };
    const reject = () => dialog.close();
    const finish = () => {
      if (dialog.open) return; // the late close event of an earlier question
      yes.removeEventListener("click", accept);
      cancel.removeEventListener("click", reject);
      dialog.removeEventListener("close", finish);
      resolve(answer);
    };
    yes.addEventListener("click", accept);
    cancel.addEventListener("click", reject);
    dialog.addEventListener("close", finish);
    openDialog(dialog);
    cancel.focus();
  });
}

// ---- sign-in ----

// `message` says why the sign-in view is back (the session ended); the token field then takes the
// focus. Parallel calls refused together come here once each: only the first one has a message.
function showSignIn(message = "") {
  state.signedIn = false;
  state.csrf = "";
  pendingFocus = null;
  closeAllDialogs();
  showNotice("");
  $("dashboard").hidden = true;
  $("login").hidden = false;
  if (message) {
    $("login-error").textContent = message;
    $("token").focus();
  }
}

async function startSession() {
  try {
    const session = await api("/session");
    state.csrf = typeof session.csrf === "string" ? session.csrf : "";
    state.signedIn = true;
    $("login").hidden = true;
    $("dashboard").hidden = false;
    await refresh();
  } catch {
    showSignIn();
    $("token").focus();
  }
}

async function signIn(event) {
  event.preventDefault();
  const form = $("login-form");
  const submit = form.querySelector("button[type=submit]");
  const error = $("login-error");
  submit.disabled = true;
  error.textContent = "";
  try {
    await api("/session", "POST", { token: $("token").value.trim() });
    $("token").value = "";
    await startSession();
  } catch (failure) {
    error.textContent = failureText(failure);
  } finally {
    submit.disabled = false;
  }
}

async function signOut() {
  try {
    await api("/logout", "POST");
    showSignIn();
    $("token").focus();
  } catch (failure) {
    if (state.signedIn) showNotice(failureText(failure), "error");
  }
}

// ---- refresh ----

async function refresh() {
  if (!state.signedIn) return;
  if (state.refreshing) {
    // The running refresh may have read the host before the change that asked for this one.
    state.refreshAgain = true;
    return;
  }
  state.refreshing = true;
  try {
    do {
      state.refreshAgain = false;
      await refreshOnce();
    } while (state.refreshAgain && state.signedIn);
  } finally {
    state.refreshing = false;
  }
}

async function refreshOnce() {
  try {
    const [status, list, jobs] = await Promise.all([api("/status"), api("/instances"), api("/jobs")]);
    state.records = Array.isArray(list.instances) ? list.instances : [];
    const jobList = Array.isArray(jobs.jobs) ? jobs.jobs : [];
    state.maintenanceActive = jobList.some((job) => job.status === "queued" || job.status === "running");
    const selectable = new Set(state.records.filter((r) => !r.instance.archived).map((r) => r.instance.id));
    for (const id of state.selected) if (!selectable.has(id)) state.selected.delete(id);
    renderJobs(jobList);
    renderHost(status);
    render();
    if (state.noticeFromRefresh) showNotice("");
  } catch (failure) {
    if (state.signedIn) {
      showNotice(failureText(failure), "error");
      state.noticeFromRefresh = true;
    }
  }
}

function renderHost(status) {
  state.tls = status.tls === true;
  $("host-label").textContent = status.domain;
  $("domain-label").textContent = status.domain;
  $("version").textContent = `${status.platform} · Manager ${status.version}`;
  $("tls-label").textContent = state.tls ? "HTTPS enabled" : "Local development";
  $("capacity").textContent = `${status.max_instances} instance slots · ports kept for archived instances`;
}

function blocked() {
  return state.busy || state.maintenanceActive;
}

// ---- instances ----

function render() {
  // Taken before anything is disabled or rebuilt: where the focus belongs after this render.
  const anchor = pendingFocus || focusAnchor(document.activeElement);
  const isBlocked = blocked();
  const active = state.records.filter((r) => !r.instance.archived);
  const showArchived = $("show-archived").checked;
  const shown = showArchived ? state.records : active;
  const count = state.selected.size;

  $("new-instance").disabled = isBlocked;
  $("empty-create").disabled = isBlocked;
  $("reload-tls").disabled = !state.tls || state.busy;
  $("create-backup").disabled = isBlocked;
  for (const control of $("backup-list").querySelectorAll("button")) control.disabled = isBlocked;
  $("selection-count").textContent = count ? `${count} selected` : "None selected";
  $("backup-selected").disabled = isBlocked || count === 0;
  $("update-selected").disabled = isBlocked || count === 0;
  $("update-all").disabled = isBlocked || active.length === 0;
  const selectAll = $("select-all");
  const all = active.length > 0 && active.every((r) => state.selected.has(r.instance.id));
  selectAll.checked = all;
  selectAll.indeterminate = !all && active.some((r) => state.selected.has(r.instance.id));
  selectAll.disabled = active.length === 0;

  $("running-count").textContent = String(state.records.filter((r) => r.status === "running").length);
  $("instance-count").textContent = String(state.records.length);

  const grid = $("instances");
  const nodes = [];
  const seen = new Set();
  for (const record of shown) {
    const id = record.instance.id;
    // A card is rebuilt only when its record changes; the selection and the page's busy and blocked
    // states are switched in place, which keeps a refresh of 128 cards cheap and the focus where it is.
    const key = JSON.stringify(record);
    let entry = cards.get(id);
    if (!entry || entry.key !== key) {
      const built = renderCard(record);
      // The successor of a shown card is no new card: it does not play the appear animation.
      if (entry) built.node.classList.add("settled");
      entry = { key, ...built };
      cards.set(id, entry);
    }
    if (entry.select) entry.select.checked = state.selected.has(id);
    for (const [control, disabledWhen] of entry.controls) control.disabled = disabledWhen(isBlocked);
    seen.add(id);
    nodes.push(entry.node);
  }
  for (const id of cards.keys()) if (!seen.has(id)) cards.delete(id);
  placeCards(grid, nodes);
  $("empty").hidden = shown.length > 0;
  returnFocus(anchor);
}

// Moves only what changed: a card taken out and put back would lose the focus and play its appear
// animation again. Gone and replaced cards leave first, so the cards that stay keep their order and
// none of them is moved; a card that does have to move (the list's order changed) does not animate.
function placeCards(grid, nodes) {
  const wanted = new Set(nodes);
  for (const child of [...grid.children]) if (!wanted.has(child)) child.remove();
  nodes.forEach((node, i) => {
    const current = grid.children[i];
    if (current === node) return;
    if (node.isConnected) node.classList.add("settled");
    grid.insertBefore(node, current || null);
  });
}

function safeLink(text) {
  try {
    const url = new URL(text);
    if (url.protocol === "http:" || url.protocol === "https:") {
      const link = el("a", "endpoint mono", text);
      link.href = url.href;
      link.target = "_blank";
      link.rel = "noopener noreferrer";
      return link;
    }
  } catch {
    // not a URL: shown as text below
  }
  return el("span", "endpoint mono", text);
}

function renderCard(record) {
  const { instance, status } = record;
  const settings = instance.settings;
  const label = settings.label;
  const card = el("article", `card status-${status}`);
  card.dataset.id = instance.id;

  const head = el("header", "card-head");
  if (!instance.archived) {
    const box = el("input", "select");
    box.type = "checkbox";
    box.checked = state.selected.has(instance.id);
    box.setAttribute("aria-label", `Select ${label}`);
    box.addEventListener("change", () => {
      if (box.checked) state.selected.add(instance.id);
      else state.selected.delete(instance.id);
      render();
    });
    head.append(box);
  }
  head.append(el("span", "card-icon", "▦"));
  const title = el("div", "card-title");
  title.append(el("h3", "label", label), el("p", "region muted", settings.region || "Region not set"));
  head.append(title, el("span", `chip chip-${status}`, status));
  card.append(head);

  if (typeof record.endpoint === "string") card.append(safeLink(record.endpoint));

  const facts = el("ul", "facts");
  const ports = instance.ports;
  facts.append(
    el("li", null, `${settings.memory_mib} MiB limit`),
    el("li", null, settings.relay_enabled ? `Voice ${ports.turn} · UDP ${ports.media_start}–${ports.media_end}` : "Voice relay disabled"),
    el("li", null, settings.autostart ? "Autostart on" : "Manual start"),
  );
  card.append(facts);
  if (record.error) card.append(el("p", "card-error", record.error));
  card.append(el("p", "release muted mono", `Release ${String(instance.release).slice(0, 12)}`));

  const actions = el("div", "card-actions");
  const controls = [];
  const add = (text, className, onClick, disabledWhen) => {
    const control = button(text, className, onClick);
    controls.push([control, disabledWhen]);
    actions.append(control);
  };
  const whenBlocked = (isBlocked) => isBlocked;
  if (instance.archived) {
    add("Unarchive", "ghost small", () => operate(record, "restore"), whenBlocked);
  } else {
    const running = status === "running" || status === "starting";
    if (running) {
      add("Stop", "ghost small", () => operate(record, "stop"), (isBlocked) => isBlocked || status === "starting");
      add("Restart", "ghost small", () => operate(record, "restart"), whenBlocked);
    } else {
      add("Start", "primary small", () => operate(record, "start"), whenBlocked);
    }
    add("Settings", "ghost small", () => openSettings(record), (isBlocked) => isBlocked || running);
    add("Owner code", "ghost small", () => showOwnerCode(record), () => state.busy || !record.owner_code_available);
    add("Backups", "ghost small", () => openBackups(record), whenBlocked);
    if (!running) add("Archive", "ghost small", () => operate(record, "archive"), whenBlocked);
  }
  card.append(actions);
  return { node: card, controls, select: card.querySelector("input.select") };
}

async function operate(record, operation) {
  if (state.busy) return;
  const label = record.instance.settings.label;
  const question = CONFIRM_TEXTS[operation];
  if (question) {
    const title = `${operation[0].toUpperCase()}${operation.slice(1)} ${label}?`;
    if (!(await confirmAction(title, question))) return;
    if (state.busy) return;
  }
  await runOperation(
    `${PROGRESS_WORDS[operation] || "Updating"} ${label}…`,
    () => api(`/instances/${record.instance.id}/${operation}`, "POST"),
    "Instance updated.",
  );
}

// One operation from this page at a time; its outcome goes to the status line and, whether it
// succeeded or not, a refresh follows.
async function runOperation(progress, call, success) {
  if (state.busy) return;
  state.busy = true;
  render();
  if (progress) showNotice(progress);
  try {
    await call();
    showNotice(success, "success");
  } catch (failure) {
    if (state.signedIn) showNotice(failureText(failure), "error");
  } finally {
    state.busy = false;
    render();
    await refresh();
  }
}

// ---- settings dialog ----

function openSettings(record) {
  const dialog = $("settings-dialog");
  state.createRequest = uuid();
  state.editing = record ? { id: record.instance.id, revision: record.instance.revision } : null;
  const settings = record
    ? record.instance.settings
    : { label: "", region: "", memory_mib: 2048, relay_mbps: 250, relay_enabled: true, autostart: false };
  $("instance-label").value = settings.label;
  $("region").value = settings.region;
  $("memory").value = String(settings.memory_mib);
  $("bandwidth").value = String(settings.relay_mbps);
  $("relay").checked = settings.relay_enabled;
  $("autostart").checked = settings.autostart;
  $("settings-error").textContent = "";
  $("settings-title").textContent = record ? "Instance settings" : "Create an instance";
  $("save-settings").textContent = record ? "Save settings" : "Create instance";
  $("save-settings").disabled = false;
  $("settings-help").textContent = record
    ? "Changes apply on the next start. The instance label does not rename the community inside Sarovel."
    : "Ports and private community keys are assigned automatically. The label becomes its initial community name.";
  openDialog(dialog);
  $("instance-label").focus();
}

async function saveSettings(event) {
  event.preventDefault();
  if (state.busy) return;
  const settings = {
    label: $("instance-label").value.trim(),
    region: $("region").value.trim(),
    relay_enabled: $("relay").checked,
    relay_mbps: Number($("bandwidth").value),
    memory_mib: Number($("memory").value),
    autostart: $("autostart").checked,
  };
  const editing = state.editing;
  state.busy = true;
  $("save-settings").disabled = true;
  $("settings-error").textContent = "";
  render();
  try {
    if (editing) {
      await api(`/instances/${editing.id}`, "PUT", { revision: editing.revision, settings });
    } else {
      await api("/instances", "POST", { request_id: state.createRequest, settings });
    }
    closeDialog($("settings-dialog"));
    showNotice(
      editing
        ? "Settings saved. Start the instance to apply them."
        : "Instance created. Start it when you’re ready, then use its owner code to register the community.",
      "success",
    );
  } catch (failure) {
    $("settings-error").textContent = failureText(failure);
  } finally {
    state.busy = false;
    $("save-settings").disabled = false;
    render();
    await refresh();
  }
}

// ---- owner code ----

async function showOwnerCode(record) {
  if (state.busy) return;
  // Taken before the busy state disables the button, which may move the focus away from it.
  const opener = document.activeElement;
  state.busy = true;
  render();
  try {
    const answer = await api(`/instances/${record.instance.id}/owner-code`, "POST");
    $("owner-code").value = typeof answer.code === "string" ? answer.code : "";
    $("copy-code").textContent = "Copy code";
    openDialog($("code-dialog"), opener);
  } catch (failure) {
    if (state.signedIn) showNotice(failureText(failure), "error");
  } finally {
    state.busy = false;
    render();
    await refresh();
  }
}

async function copyCode() {
  const field = $("owner-code");
  const copy = $("copy-code");
  try {
    if (!navigator.clipboard) throw new Error("no clipboard");
    await navigator.clipboard.writeText(field.value);
    copy.textContent = "Copied";
  } catch {
    field.focus();
    field.select();
    copy.textContent = "Select and copy the code";
  }
}

// ---- certificate reload ----

function reloadCertificate() {
  return runOperation(
    null,
    () => api("/tls/reload", "POST"),
    "Renewed certificate loaded for new connections. Existing connections stay open.",
  );
}

// ---- jobs ----

async function queueJob(requestId, operation) {
  state.busy = true;
  render();
  try {
    await api("/jobs", "POST", { request_id: requestId, operation });
    state.maintenanceActive = true;
    showNotice("Maintenance queued. Progress appears below your instances.", "success");
  } finally {
    state.busy = false;
    render();
    refresh();
  }
}

function activeIds() {
  return state.records.filter((r) => !r.instance.archived).map((r) => r.instance.id);
}

async function openUpdate(targets) {
  if (blocked() || targets.length === 0) return;
  const load = ++state.releasesLoad;
  state.updateTargets = targets;
  state.jobRequest = uuid();
  $("update-targets").textContent = `${plural(targets.length)} Running communities will briefly disconnect, one at a time.`;
  const list = $("release");
  list.replaceChildren();
  $("begin-update").disabled = true;
  $("update-error").textContent = "";
  openDialog($("update-dialog"));
  try {
    const answer = await api("/releases");
    if (load !== state.releasesLoad) return;
    for (const release of Array.isArray(answer.releases) ? answer.releases : []) {
      const option = el("option", null, `${release.version} · ${String(release.sha256).slice(0, 12)}`);
      option.value = release.sha256;
      list.append(option);
    }
    $("begin-update").disabled = list.options.length === 0;
  } catch (failure) {
    if (load === state.releasesLoad) $("update-error").textContent = failureText(failure);
  }
}

async function beginUpdate(event) {
  event.preventDefault();
  if (state.busy) return;
  try {
    await queueJob(state.jobRequest, { action: "update", instance_ids: state.updateTargets, release: $("release").value });
    closeDialog($("update-dialog"));
  } catch (failure) {
    $("update-error").textContent = failureText(failure);
  }
}

async function backUp(targets) {
  if (blocked() || targets.length === 0) return;
  const description = `${plural(targets.length)} Running communities will stop while their files are copied, then start again.`;
  if (!(await confirmAction("Create backup?", description)) || state.busy) return;
  try {
    await queueJob(uuid(), { action: "backup", instance_ids: targets });
    closeDialog($("backups-dialog"));
  } catch (failure) {
    if (state.signedIn) showNotice(failureText(failure), "error");
  }
}

async function openBackups(record) {
  const dialog = $("backups-dialog");
  const load = ++state.backupsLoad;
  state.backupTarget = record;
  $("backups-title").textContent = `Backups · ${record.instance.settings.label}`;
  $("create-backup").disabled = blocked();
  const list = $("backup-list");
  list.replaceChildren(el("li", "muted", "Loading…"));
  openDialog(dialog);
  try {
    const answer = await api(`/instances/${record.instance.id}/backups`);
    if (load !== state.backupsLoad) return;
    const backups = Array.isArray(answer.backups) ? answer.backups : [];
    if (backups.length === 0) {
      list.replaceChildren(el("li", "muted", "No snapshots yet. Create one before making a change."));
      return;
    }
    list.replaceChildren(...backups.map((backup) => backupRow(record, backup)));
  } catch (failure) {
    if (load === state.backupsLoad) list.replaceChildren(el("li", "form-error", failureText(failure)));
  }
}

function backupRow(record, backup) {
  const row = el("li", "backup");
  const text = el("div");
  text.append(
    el("strong", null, localTime(backup.created_at)),
    el("span", "muted", `${backup.reason} · ${(Number(backup.bytes) / 1048576).toFixed(1)} MiB · ${backup.files} files`),
  );
  const actions = el("div", "backup-actions");
  actions.append(
    button("Restore this backup", "ghost small", () => restoreBackup(record, backup), blocked()),
    button("Delete", "danger small", () => deleteBackup(record, backup), blocked()),
  );
  row.append(text, actions);
  return row;
}

async function restoreBackup(record, backup) {
  if (blocked()) return;
  const confirmed = await confirmAction(
    "Replace current community data?",
    "The selected snapshot replaces this instance’s data, settings and server version. Current data is backed up first. Connected people will be disconnected.",
  );
  if (!confirmed || state.busy) return;
  try {
    await queueJob(uuid(), { action: "restore_backup", instance_id: record.instance.id, backup_id: backup.id });
    closeDialog($("backups-dialog"));
  } catch (failure) {
    if (state.signedIn) showNotice(failureText(failure), "error");
  }
}

async function deleteBackup(record, backup) {
  if (blocked()) return;
  const confirmed = await confirmAction("Delete this backup?", "This permanently removes this snapshot. The current community is unchanged.");
  if (!confirmed || state.busy) return;
  state.busy = true;
  render();
  try {
    await api(`/instances/${record.instance.id}/backups/${backup.id}`, "DELETE");
  } catch (failure) {
    if (state.signedIn) showNotice(failureText(failure), "error");
  } finally {
    state.busy = false;
    render();
  }
  if (!state.signedIn) return;
  closeDialog($("backups-dialog"));
  openBackups(record);
  await refresh();
}

function renderJobs(jobs) {
  const list = $("jobs");
  const labels = new Map(state.records.map((r) => [r.instance.id, r.instance.settings.label]));
  const recent = jobs.slice(-8).reverse();
  if (recent.length === 0) {
    list.replaceChildren(el("li", "muted job-empty", "No maintenance jobs yet."));
    return;
  }
  list.replaceChildren(
    ...recent.map((job) => {
      const request = job.request || {};
      const results = Array.isArray(job.results) ? job.results : [];
      const item = el("li", "job");
      const head = el("div", "job-head");
      head.append(
        el("strong", null, JOB_TITLES[request.action] || String(request.action)),
        el("span", `chip chip-${job.status}`, job.status),
        el("span", "muted", localTime(job.created_at)),
      );
      item.append(head);
      for (const result of results) {
        const name = labels.get(result.instance_id) || "Host";
        const line = `${name}: ${result.status}${result.message ? ` · ${result.message}` : ""}`;
        item.append(el("p", "job-line", line));
      }
      const targets = Array.isArray(request.instance_ids) ? request.instance_ids.length : request.instance_id ? 1 : 0;
      if (job.status === "failed" && results.length < targets) {
        item.append(el("p", "job-line muted", "Remaining instances were skipped."));
      }
      return item;
    }),
  );
}

// ---- views ----

function showView(audit) {
  // A success notice tells of the view it came from; on the other one it would only be in the way.
  if (noticeKind === "success") showNotice("");
  $("instances-view").hidden = audit;
  $("audit-view").hidden = !audit;
  for (const [tab, active] of [["instances-tab", !audit], ["audit-tab", audit]]) {
    $(tab).classList.toggle("active", active);
    if (active) $(tab).setAttribute("aria-current", "page");
    else $(tab).removeAttribute("aria-current");
  }
  $("page-title").textContent = audit ? "Activity" : "Instances";
  $("page-description").textContent = audit
    ? "Instance operations recorded by this host."
    : "Create a community. Give it a place to run.";
}

async function openActivity() {
  showView(true);
  try {
    const answer = await api("/audit");
    const labels = new Map(state.records.map((r) => [r.instance.id, r.instance.settings.label]));
    const rows = (Array.isArray(answer.events) ? answer.events : []).map((event) => {
      const row = el("tr");
      const instance = event.instance === null ? "Host" : event.instance;
      const cell = el("td", event.instance === null ? null : "mono", instance);
      if (labels.has(event.instance)) cell.title = labels.get(event.instance);
      row.append(el("td", null, localTime(event.at)), el("td", null, event.action), cell, el("td", null, event.outcome));
      return row;
    });
    $("audit-rows").replaceChildren(...rows);
  } catch (failure) {
    if (state.signedIn) showNotice(failureText(failure), "error");
  }
}

function openInstances() {
  showView(false);
  refresh();
}

// ---- wiring ----

function wire() {
  $("login-form").addEventListener("submit", signIn);
  // A refusal or the session's end is about the token that was sent, not the one being typed.
  $("token").addEventListener("input", () => {
    $("login-error").textContent = "";
  });
  $("notice-close").addEventListener("click", () => showNotice(""));
  // Where the administrator moves the focus, a focus still waiting for its control gives way.
  document.addEventListener("focusin", () => {
    pendingFocus = null;
  });
  document.addEventListener("pointerdown", () => {
    pendingFocus = null;
  });
  $("logout").addEventListener("click", signOut);
  $("instances-tab").addEventListener("click", openInstances);
  $("audit-tab").addEventListener("click", openActivity);
  $("new-instance").addEventListener("click", () => openSettings(null));
  $("empty-create").addEventListener("click", () => openSettings(null));
  $("settings-form").addEventListener("submit", saveSettings);
  $("copy-code").addEventListener("click", copyCode);
  $("reload-tls").addEventListener("click", reloadCertificate);
  $("show-archived").addEventListener("change", render);
  $("select-all").addEventListener("change", (event) => {
    state.selected = event.target.checked ? new Set(activeIds()) : new Set();
    render();
  });
  $("backup-selected").addEventListener("click", () => backUp([...state.selected]));
  $("update-selected").addEventListener("click", () => openUpdate([...state.selected]));
  $("update-all").addEventListener("click", () => openUpdate(activeIds()));
  $("update-form").addEventListener("submit", beginUpdate);
  $("create-backup").addEventListener("click", () => {
    if (state.backupTarget) backUp([state.backupTarget.instance.id]);
  });
  for (const dialog of document.querySelectorAll("dialog")) dialog.addEventListener("close", restoreFocus);
  // The owner code must not stay in the page once its dialog is gone.
  $("code-dialog").addEventListener("close", () => {
    if (!$("code-dialog").open) $("owner-code").value = "";
  });
  document.addEventListener("click", (event) => {
    const target = event.target instanceof Element ? event.target.closest("[data-close]") : null;
    if (target) closeDialog($(target.dataset.close));
  });
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible" && state.signedIn) refresh();
  });
  setInterval(() => {
    if (document.visibilityState === "visible" && !state.busy && state.signedIn) refresh();
  }, POLL_MS);
  startSession();
}

wire();
