// The chat page.
//
// Two connections to the gateway: "chat" carries the turns, "control" the
// approvals, stop requests and heartbeat commands.  The gateway reads one
// connection's messages one at a time, so an approval or a stop sent on the
// connection whose turn is running would only be read after the turn.
//
// Model text arrives as text while it streams; the closing "text" event
// carries the host's HTML of it (rendered from Markdown and sanitised on the
// server), which is the only HTML this page ever puts in.

import { Link } from "./link.js";
import { ago, announce, clock, el, pngUrl, pretty, setStatus, toast } from "./dom.js";

const $ = (id) => document.getElementById(id);
const messages = $("messages");
const input = $("input");
const cuToggle = $("cu-toggle");

const MAX_CHAT = 100000;            // what the host accepts in one message
const MAX_TEXT_FILE = 200000;       // characters of an attached text file
const MAX_IMAGE = 4 * 1024 * 1024;  // bytes of an attached image

const ui = {
  busy: false,
  turn: null,          // the element holding the current turn's output
  bubble: null,        // the assistant bubble being streamed into
  thinking: null,
  calls: new Map(),    // tool call id -> card, within the current turn
  approvals: new Set(),
  turnApprovals: new Set(),   // asked for by the turn in progress
  mode: null,
  conversation: null,
  conversationEpoch: 0, // bumped whenever the server names the current conversation
  conversations: [],
  shown: false,         // the page shows a conversation of its own choosing (see resumeShown)
  pendingResume: null,  // the conversation to load once the chat connection is open
  resuming: false,      // its messages are on their way
  held: null,           // a message written meanwhile, sent once they are shown
  follow: true,         // keep the newest output in view (off once the user scrolls up)
  lastUser: null,       // the last message sent: { text, attachments }
  attachments: [],      // waiting to go with the next message
  wasConnected: false,
  search: "",
};

// ------------------------------------------------------------------ layout

// The view follows new output only while the user is at the bottom: one who
// scrolled up to read stays where they are.
messages.addEventListener("scroll", () => {
  ui.follow = messages.scrollHeight - messages.scrollTop - messages.clientHeight < 80;
  $("to-bottom").hidden = ui.follow;
});

function scrollDown(force) {
  if (force) ui.follow = true;
  if (ui.follow) messages.scrollTop = messages.scrollHeight;
}

$("to-bottom").addEventListener("click", () => scrollDown(true));

function clearMessages() {
  const welcome = $("welcome");
  messages.replaceChildren(welcome);
  welcome.hidden = false;
  ui.approvals = new Set();
  ui.turn = null;
  endTurn();
  ui.follow = true;
}

function hideWelcome() {
  $("welcome").hidden = true;
}

function stamp(time) {
  const when = time ? new Date(time * 1000) : new Date();
  return el("time", { class: "stamp", datetime: when.toISOString(), title: when.toLocaleString(), text: clock(when) });
}

function addUser(text, time, names) {
  hideWelcome();
  const bubble = el("div", { class: "bubble", text });
  const meta = el("div", { class: "meta" }, stamp(time));
  if (names && names.length) meta.prepend(el("span", { class: "attached", text: `Attached: ${names.join(", ")}` }));
  const msg = el("div", { class: "msg user" }, bubble, meta);
  messages.append(msg);
  markLastUser();
  scrollDown(true);
  return msg;
}

function currentTurn(source) {
  if (!ui.turn) {
    hideWelcome();
    ui.turn = el("div", { class: "turn" });
    if (source) ui.turn.append(el("div", { class: "turn-source", text: source }));
    messages.append(ui.turn);
  }
  return ui.turn;
}

function put(node) {
  currentTurn().append(node);
  scrollDown();
  return node;
}

function setBusy(busy) {
  ui.busy = busy;
  $("stop").hidden = !busy;
  $("send").disabled = busy;
  $("composer").classList.toggle("busy", busy);
  for (const b of messages.querySelectorAll(".msg-actions button[data-needs-idle]")) b.disabled = busy;
}

// Thinking shown so far is done once something else comes: more thinking
// (a later step's) starts a line of its own.
function settleThinking() {
  if (ui.thinking) ui.thinking.classList.add("settled");
  ui.thinking = null;
}

function endTurn() {
  if (ui.bubble) ui.bubble.classList.remove("streaming");
  settleThinking();
  if (ui.turn && ui.turn.querySelector(".msg.assistant")) addAnswerActions(ui.turn);
  ui.turn = ui.bubble = ui.thinking = ui.mode = null;
  ui.calls = new Map();
  // A request the turn asked about dies with it (a stop, an error): its
  // buttons would answer nobody.
  for (const id of ui.turnApprovals) approvalExpired(id);
  ui.turnApprovals = new Set();
  if (ui.busy) {
    setBusy(false);
    announce("Answer finished");
    loadConversations();
  }
}

// ------------------------------------------------------------------ message actions

async function copyText(text, button) {
  try {
    await navigator.clipboard.writeText(text);
    if (button) { button.textContent = "Copied"; setTimeout(() => { button.textContent = button.dataset.label; }, 1500); }
  } catch {
    toast("Copying is not allowed here", "error");
  }
}

function actionButton(label, onclick, idle) {
  return el("button", { type: "button", class: "mini", text: label, "data-label": label,
    "data-needs-idle": idle ? "" : null, disabled: idle && ui.busy, onclick });
}

// Copy on every answer; Regenerate on the last one.
function addAnswerActions(turn) {
  if (turn.querySelector(":scope > .msg-actions")) return;
  const texts = () => [...turn.querySelectorAll(".msg.assistant .bubble")].map((b) => b.dataset.source ?? b.textContent);
  const copy = actionButton("Copy", (e) => copyText(texts().join("\n\n"), e.currentTarget));
  const again = actionButton("Regenerate", () => regenerate(), true);
  again.classList.add("regen");
  turn.append(el("div", { class: "msg-actions" }, copy, again, stamp(turn.dataset.time ? Number(turn.dataset.time) : null)));
  markLastUser();
}

// Only the last answer can be regenerated, only the last message edited and
// only an error after it retried (each sends the last message again).
function markLastUser() {
  const regens = messages.querySelectorAll(".regen");
  regens.forEach((b, i) => { b.hidden = i !== regens.length - 1; });
  const users = messages.querySelectorAll(".msg.user");
  const last = users[users.length - 1];
  for (const b of messages.querySelectorAll(".retry")) {
    b.hidden = !last || !(last.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING);
  }
  users.forEach((m, i) => {
    let edit = m.querySelector(".edit");
    if (i === users.length - 1 && !edit) {
      edit = actionButton("Edit", () => editLast(m), true);
      edit.classList.add("edit");
      m.querySelector(".meta").append(edit);
    } else if (i !== users.length - 1 && edit) {
      edit.remove();
    }
  });
}

function regenerate() {
  const last = [...messages.querySelectorAll(".msg.user .bubble")].pop();
  if (!last || ui.busy) return;
  send(last.textContent, { again: true });
}

function editLast(msg) {
  if (ui.busy) return;
  input.value = msg.querySelector(".bubble").textContent;
  grow();
  input.focus();
  toast("Edit the message and send it again; the answer to it comes below");
}

// ------------------------------------------------------------------ events

function showText(content, streaming, html) {
  if (!ui.bubble) {
    const bubble = el("div", { class: "bubble" });
    put(el("div", { class: "msg assistant" }, bubble));
    ui.bubble = bubble;
  }
  settleThinking();
  if (streaming) {
    ui.bubble.classList.add("streaming");
    ui.bubble.textContent += content;
  } else {
    setAnswer(ui.bubble, content, html);
    ui.bubble = null;
  }
  scrollDown();
}

// The finished answer: the host's HTML when there is some, else the text.
function setAnswer(bubble, content, html) {
  bubble.classList.remove("streaming");
  bubble.dataset.source = content;
  if (typeof html === "string" && html) {
    bubble.classList.add("md");
    bubble.innerHTML = html;  // rendered and sanitised by the host (render.py)
    for (const pre of bubble.querySelectorAll("pre")) {
      const code = pre.textContent;
      const button = el("button", { type: "button", class: "mini copy-code", text: "Copy code", "data-label": "Copy code",
        onclick: (e) => copyText(code, e.currentTarget) });
      pre.before(el("div", { class: "code-head" }, el("span", { text: codeLanguage(pre) }), button));
    }
  } else {
    bubble.textContent = content;
  }
}

function codeLanguage(pre) {
  const code = pre.querySelector("code[class*='language-']");
  const match = code && /language-([\w+#.-]+)/.exec(code.className);
  return match ? match[1] : "code";
}

function toolCard(ev) {
  settleThinking();
  const card = el("div", { class: "card tool" },
    el("div", { class: "card-head" },
      el("span", { class: "icon", "aria-hidden": "true", text: "⚙" }),
      el("span", { class: "tool-name", text: ev.tool || "tool" }),
      el("span", { class: "badge", text: "running" })),
    el("pre", { class: "args", tabindex: "0", text: pretty(ev.arguments ?? {}) }));
  if (ev.id) ui.calls.set(ev.id, card);
  ui.bubble = null;
  return put(card);
}

function toolResult(ev) {
  let card = ev.id ? ui.calls.get(ev.id) : null;
  if (!card) card = toolCard({ id: ev.id, tool: ev.tool, arguments: {} });
  const failed = ev.error === true;
  const badge = card.querySelector(".badge");
  badge.textContent = failed ? "failed" : "done";
  badge.className = `badge ${failed ? "bad" : "ok"}`;
  const body = el("div", { class: `result${failed ? " error" : ""}`, text: pretty(ev.result ?? "") });
  const url = ev.screenshot ? (pngUrl(ev.image_base64) || sameSiteImage(ev.image_url)) : null;
  if (url) {
    const img = el("img", { class: "shot", src: url, alt: "Screenshot (opens larger)" });
    img.addEventListener("load", () => scrollDown());
    body.append(el("button", { type: "button", class: "shot-button", "aria-label": "Open the screenshot larger",
      onclick: () => openViewer(url) }, img));
  }
  card.append(body);
  scrollDown();
}

function sameSiteImage(url) {
  return typeof url === "string" && url.startsWith("/api/conversations/") ? url : null;
}

function openViewer(url) {
  $("viewer-image").src = url;
  $("viewer").showModal();
}
$("viewer-close").addEventListener("click", () => $("viewer").close());
$("viewer").addEventListener("click", (e) => { if (e.target === $("viewer")) $("viewer").close(); });

function approvalCard(ev, live = true) {
  if (!ev.approval_id || ui.approvals.has(ev.approval_id)) return;
  ui.approvals.add(ev.approval_id);
  settleThinking();
  const decide = (approved) => {
    if (!control.send({ type: "approve", approval_id: ev.approval_id, approved })) {
      toast("Not connected; try again in a moment", "error");
      return;
    }
    for (const b of actions.querySelectorAll("button")) b.disabled = true;
    actions.dataset.mine = "yes";  // this page answered (not another window)
  };
  const actions = el("div", { class: "actions" },
    el("button", { class: "btn primary", type: "button", text: "Approve", onclick: () => decide(true) }),
    el("button", { class: "btn", type: "button", text: "Deny", onclick: () => decide(false) }),
    el("span", { class: "decided" }));
  const card = el("div", { class: "card approval", "data-approval": ev.approval_id },
    el("div", { class: "card-head" },
      el("span", { class: "icon warn", "aria-hidden": "true", text: "⚠" }),
      el("span", { text: ev.message || "Approval needed" }),
      el("span", { class: "badge warn", text: "needs approval" })),
    el("pre", { class: "args", tabindex: "0", text: `${ev.tool || "tool"} ${pretty(ev.arguments ?? {})}` }),
    actions);
  ui.bubble = null;
  put(card);
  if (live) {
    announce(`Approval needed: ${ev.message || ev.tool || "a tool"}`);
    scrollDown(true);
  }
}

function approvalSettled(id, approved, success) {
  const card = messages.querySelector(`[data-approval="${CSS.escape(String(id))}"]`);
  if (!card) return;
  for (const b of card.querySelectorAll("button")) b.disabled = true;
  const badge = card.querySelector(".badge");
  badge.textContent = approved ? "approved" : "denied";
  badge.className = `badge ${approved ? "ok" : "bad"}`;
  const mine = card.querySelector(".actions").dataset.mine === "yes";
  card.querySelector(".decided").textContent = success === false ? "This request had already been settled."
    : mine ? (approved ? "You approved this." : "You denied this.")
    : (approved ? "Approved from another window." : "Denied from another window.");
}

function approvalExpired(id) {
  const card = messages.querySelector(`[data-approval="${CSS.escape(String(id))}"]`);
  const badge = card && card.querySelector(".badge.warn");
  if (!badge) return;  // answered already
  for (const b of card.querySelectorAll("button")) b.disabled = true;
  badge.textContent = "expired";
  badge.className = "badge";
  card.querySelector(".decided").textContent = "The task ended before an answer.";
}

function errorCard(message, live) {
  ui.bubble = null;
  settleThinking();
  const retry = el("button", { type: "button", class: "mini", text: "Retry", "data-label": "Retry",
    "data-needs-idle": "", onclick: () => regenerate() });
  retry.classList.add("retry");
  put(el("div", { class: "error-card" }, el("span", { text: message || "Something went wrong" }), retry));
  markLastUser();
  if (live) announce(`Error: ${message || "something went wrong"}`);
}

// The gateway's own failures and the guard's refusals end the turn: no
// "done" follows them.
const TURN_ENDING = /^(Agent error|No suitable|Agent not|Chat message too long|Chat content must|Attachments must|Messages must)/;

function agentEvent(ev, live = true) {
  switch (ev.type) {
    case "mode":
      // Only computer use is worth a banner: the standard agent is the usual
      // route. The tooltip says in the page's words what happens; the
      // gateway's own "message" names computer use on both routes.
      ui.mode = ev.mode;
      if (ev.mode === "computer_use") {
        put(el("div", { class: "mode computer_use",
          title: "The computer-use agent sees your screen and works it with the mouse and keyboard",
          text: "Computer use · controlling your screen" }));
      }
      break;
    case "thinking":
      if (!ui.thinking) {
        ui.thinking = put(el("div", { class: "thinking" }, el("span", { class: "spinner", "aria-hidden": "true" }), el("span")));
        ui.thinking.lastChild.textContent = "";
      }
      if (ev.append) {
        // A reasoning model's thinking arrives in pieces: they add up.
        if (!ui.thinking.classList.contains("reasoning")) {
          ui.thinking.classList.add("reasoning");
          ui.thinking.lastChild.textContent = "";
        }
        ui.thinking.lastChild.textContent += ev.message || "";
      } else {
        ui.thinking.lastChild.textContent = ev.message || "Thinking…";
      }
      if (!live) ui.thinking.classList.add("settled");  // a stored turn's
      scrollDown();
      break;
    case "iteration":
      put(el("div", { class: "iteration", text: `Step ${ev.number} of ${ev.max}` }));
      break;
    case "text_delta":
      showText(ev.content || "", true);
      break;
    case "text":
      showText(ev.content || "", false, ev.html);
      break;
    case "tool_call":
      toolCard(ev);
      break;
    case "tool_result":
      toolResult(ev);
      break;
    case "tool_approval_needed":
      approvalCard(ev, live);
      if (ev.approval_id) ui.turnApprovals.add(ev.approval_id);
      break;
    case "approval_result":
      approvalSettled(ev.approval_id, ev.approved);
      break;
    case "error":
      errorCard(ev.message, live);
      // A computer-use task ends with its error; a standard turn ends with
      // "done", unless the gateway or its guard reports the failure.
      if (live && (ui.mode === "computer_use" || TURN_ENDING.test(ev.message || ""))) endTurn();
      break;
    case "cancelled":
      put(el("div", { class: "note stopped", text: `■ ${ev.message || "Stopped"}` }));
      if (live) endTurn();
      break;
    case "done":
      endTurn();
      break;
    case "discord_message":
      endTurn();
      currentTurn("via Discord");
      put(el("div", { class: "msg user" }, el("div", { class: "bubble", text: ev.content || "" })));
      break;
    default:
      break;
  }
}

// A stored conversation, shown as it looked: every event of each turn, or
// the text of files written before turns kept their events.
function showStored(list) {
  for (const m of list) {
    if (m.role === "user") {
      addUser(m.content, m.time, m.attachments);
    } else if (m.role === "assistant") {
      currentTurn().dataset.time = m.time || "";
      if (Array.isArray(m.events)) {
        for (const ev of m.events) agentEvent(ev, false);
      } else {
        const bubble = el("div", { class: "bubble" });
        put(el("div", { class: "msg assistant" }, bubble));
        setAnswer(bubble, m.content, m.html);
      }
      // Requests of a finished turn can no longer be answered.
      for (const id of ui.turnApprovals) approvalExpired(id);
      ui.turnApprovals = new Set();
      settleThinking();
      if (ui.turn && ui.turn.querySelector(".msg.assistant")) addAnswerActions(ui.turn);
      ui.turn = ui.bubble = ui.thinking = null;
      ui.calls = new Map();
    }
  }
}

// ------------------------------------------------------------------ connections

function onChat(message) {
  switch (message.type) {
    case "conversation_started":
      ui.conversation = message.conversation_id;
      ui.conversationEpoch += 1;
      ui.shown = true;
      clearMessages();
      markCurrent();
      loadConversations();
      break;
    case "conversation_resumed":
      ui.conversation = message.conversation_id;
      ui.conversationEpoch += 1;
      ui.shown = true;
      clearMessages();
      showStored(message.messages || []);
      if ((message.messages || []).length) hideWelcome();
      scrollDown(true);
      markCurrent();
      resumed();
      break;
    case "pong":
    case "heartbeat":
    case "heartbeat_status":
      break;
    case "error":
      if (ui.resuming) resumed();
      if (!ui.busy) { toast(message.message, "error"); break; }
      agentEvent(message);
      break;
    default:
      agentEvent(message);
  }
}

function onControl(message) {
  switch (message.type) {
    case "approval_resolved":
      approvalSettled(message.approval_id, message.approved, message.success);
      break;
    case "task_stopped":
    case "info":
      toast(message.message);
      break;
    case "heartbeat_status":
      // Pause and resume are answered with what was asked ("paused",
      // "running") even when the heartbeat is stopped; the page follows each
      // of them with a status request on this connection, whose reply (with
      // "paused" and the interval) comes next and says what is true.  Asking
      // /api/status instead could return a state older than a later
      // command's reply.
      if (message.status !== "stopped" && message.interval === undefined && message.paused === undefined) break;
      showHeartbeat(message);
      break;
    case "heartbeat":
      $("hb-status").textContent = `Running · beat ${message.beat} at ${new Date(message.time * 1000).toLocaleTimeString()}`;
      break;
    case "error":
      toast(message.message, "error");
      break;
    case "tool_approval_needed":
      // The gateway sends an approval request to every connection, this
      // page's chat connection too, where it comes in order with the turn's
      // other events.  The copy here may overtake events still on their way
      // over the chat connection (thinking would then be cut in two), so it
      // is shown only when the chat connection is down.
      if (!chat.open) approvalCard(message);
      break;
    default:
      break;
  }
}

function onState() {
  const up = chat.open && control.open;
  const conn = $("conn");
  const down = [chat, control].find((l) => !l.open);
  conn.replaceChildren(el("span", { class: `dot ${up ? "on" : "warn"}`, "aria-hidden": "true" }),
    el("span", { text: up ? "Connected" : down.why() }));
  conn.title = up ? "" : down.why();
  if (!chat.open) {
    if (ui.resuming) {
      // The answer is lost with the connection: ask again once it is back.
      ui.resuming = false;
      ui.pendingResume = ui.conversation;
    }
    if (ui.wasConnected && ui.conversation && !ui.resuming) {
      // After a reconnect (the server may have restarted) the page tells the
      // server which conversation it goes on with before anything else.
      ui.shown = false;
      ui.pendingResume = ui.conversation;
    }
    if (ui.busy) {
      put(el("div", { class: "note stopped", text: "Connection lost: the rest of this answer was not received." }));
      endTurn();
    }
  }
  if (chat.open) {
    ui.wasConnected = true;
    if (ui.pendingResume) sendPendingResume();
  }
}

const chat = new Link("chat", onChat, onState);
const control = new Link("control", onControl, onState);
window.orvex = { chat, control };  // for people poking at the page (and its tests)

// ------------------------------------------------------------------ sending

function send(text, { again = false } = {}) {
  text = text.trim();
  if (!text || ui.busy) return;
  if (text.length > MAX_CHAT) {
    toast(`This message has ${text.length.toLocaleString()} characters; at most ${MAX_CHAT.toLocaleString()} fit. Attach it as a file instead.`, "error");
    return;
  }
  // While a reload's conversation is on its way its messages would replace
  // this one's: it goes once they are shown.
  if (ui.resuming) { ui.held = text; return; }
  const attachments = again ? [] : ui.attachments;
  const message = { type: "chat", content: text };
  if (attachments.length) message.attachments = attachments.map(({ name, content, image }) =>
    (image ? { name, image } : { name, content }));
  // With computer use available the toggle decides the route either way: an
  // explicit false keeps a phrase such as "use vision" on the standard agent.
  if (!cuToggle.disabled) message.computer_use = cuToggle.checked;
  if (!chat.send(message)) {
    toast("Not connected yet; your message was kept", "error");
    return;
  }
  ui.shown = true;
  endTurn();
  addUser(text, null, attachments.map((a) => a.name));
  setBusy(true);
  if (!again) {
    input.value = "";
    ui.attachments = [];
    showAttachments();
    grow();
  }
}

function grow() {
  input.style.height = "auto";
  input.style.height = `${Math.min(input.scrollHeight, 200)}px`;
}

$("composer").addEventListener("submit", (e) => { e.preventDefault(); send(input.value); });
input.addEventListener("keydown", (e) => {
  if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
    e.preventDefault();
    send(input.value);
  }
});
input.addEventListener("input", () => {
  grow();
  $("count").textContent = input.value.length > MAX_CHAT * 0.9
    ? `${input.value.length.toLocaleString()} / ${MAX_CHAT.toLocaleString()}` : "";
});
const stop = () => control.send({ type: "stop_task" });
$("stop").addEventListener("click", stop);
document.addEventListener("keydown", (e) => {
  if (e.key === "Escape" && ui.busy && !document.querySelector("dialog[open]")) { e.preventDefault(); stop(); }
});
$("new-chat").addEventListener("click", () => {
  if (ui.busy) { toast("Wait for the answer, or press Stop first"); return; }
  if (chat.send({ type: "new_conversation" })) ui.shown = true;
  closeMenu();
});
for (const button of document.querySelectorAll(".suggestions button")) {
  button.addEventListener("click", () => send(button.textContent));
}

// ------------------------------------------------------------------ attachments

$("attach").addEventListener("click", () => $("files").click());
$("files").addEventListener("change", async (e) => {
  for (const file of e.target.files) {
    try {
      if (file.type.startsWith("image/")) {
        if (file.size > MAX_IMAGE) throw new Error(`${file.name} is larger than 4 MB`);
        ui.attachments.push({ name: file.name, image: await readAs(file, "dataurl") });
      } else {
        const content = await readAs(file, "text");
        if (content.length > MAX_TEXT_FILE) throw new Error(`${file.name} has more than 200,000 characters`);
        if (content.includes("\u0000")) throw new Error(`${file.name} is not a text file`);
        ui.attachments.push({ name: file.name, content });
      }
    } catch (err) {
      toast(err.message || String(err), "error");
    }
  }
  e.target.value = "";
  showAttachments();
});

function readAs(file, kind) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result);
    reader.onerror = () => reject(new Error(`${file.name} could not be read`));
    if (kind === "text") reader.readAsText(file); else reader.readAsDataURL(file);
  });
}

function showAttachments() {
  $("attachments").replaceChildren(...ui.attachments.map((a, i) => el("li", { class: "chip" },
    el("span", { text: `${a.image ? "Image" : "File"}: ${a.name}` }),
    el("button", { type: "button", class: "chip-x", "aria-label": `Remove ${a.name}`, text: "×",
      onclick: () => { ui.attachments.splice(i, 1); showAttachments(); } }))));
  $("attachments").hidden = !ui.attachments.length;
}

// ------------------------------------------------------------------ conversations

function markCurrent() {
  for (const b of document.querySelectorAll("#conversations .conv-open")) {
    const current = b.dataset.id === ui.conversation;
    b.classList.toggle("current", current);
    if (current) b.setAttribute("aria-current", "true"); else b.removeAttribute("aria-current");
  }
  const found = ui.conversations.find((c) => c.id === ui.conversation);
  $("title").textContent = found ? found.title : "New conversation";
}

// A freshly loaded page shows the server's current conversation, the one
// its next message goes on with.  Once it shows one (that one, or one the
// user started, picked or wrote in) later status answers only mark the
// current one in the list.
function resumeShown(id) {
  ui.pendingResume = id;
  if (chat.open) sendPendingResume();
}

function sendPendingResume() {
  const id = ui.pendingResume;
  ui.pendingResume = null;
  if (!id || ui.shown || ui.busy || id !== ui.conversation) return;
  if (chat.send({ type: "resume_conversation", conversation_id: id })) ui.shown = ui.resuming = true;
  else ui.pendingResume = id;
}

function resumed() {
  ui.resuming = false;
  const held = ui.held;
  ui.held = null;
  if (held) send(held);
}

function openConversation(id) {
  if (ui.busy) { toast("Wait for the answer, or press Stop first"); return; }
  if (chat.send({ type: "resume_conversation", conversation_id: id })) ui.shown = true;
  closeMenu();
}

async function renameConversation(c) {
  const title = window.prompt("New name for this conversation", c.title);
  if (title === null || !title.trim()) return;
  const answer = await fetch(`/api/conversations/${encodeURIComponent(c.id)}`, {
    method: "PATCH", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ title }) });
  if (!answer.ok) toast("The conversation could not be renamed", "error");
  loadConversations();
}

async function deleteConversation(c) {
  if (!window.confirm(`Delete “${c.title}”? Its messages and screenshots are removed for good.`)) return;
  const answer = await fetch(`/api/conversations/${encodeURIComponent(c.id)}`, {
    // Writes carry JSON, as the host asks of every write (no cross-site form can).
    method: "DELETE", headers: { "Content-Type": "application/json" }, body: "{}",
  });
  if (!answer.ok) { toast("The conversation could not be deleted", "error"); return; }
  if (c.id === ui.conversation) {
    ui.conversation = null;
    clearMessages();
  }
  loadConversations();
}

async function loadConversations() {
  // The status fetched here may predate a conversation switch that arrives
  // on the socket while it is in flight; only a status no newer event has
  // overtaken may name the current conversation.
  const epoch = ui.conversationEpoch;
  const query = ui.search.trim();
  try {
    const [list, status] = await Promise.all([
      fetch(query ? `/api/conversations/search?q=${encodeURIComponent(query)}` : "/api/conversations").then((r) => r.json()),
      fetch("/api/status").then((r) => r.json()),
    ]);
    ui.conversations = list;
    if (status.conversation && epoch === ui.conversationEpoch) {
      ui.conversation = status.conversation;
      if (!ui.shown) resumeShown(status.conversation);
    }
  } catch {
    return;
  }
  const box = $("conversations");
  box.replaceChildren(...ui.conversations.map((c) => el("li", { class: "conv" },
    el("button", { type: "button", class: "conv-open", "data-id": c.id, title: c.title, onclick: () => openConversation(c.id) },
      el("span", { class: "conv-title", text: c.title }),
      el("span", { class: "conv-meta", text: `${c.count} ${c.count === 1 ? "message" : "messages"} · ${ago(c.updated)}` })),
    el("button", { type: "button", class: "conv-act", "aria-label": `Rename ${c.title}`, title: "Rename", text: "✎",
      onclick: () => renameConversation(c) }),
    el("button", { type: "button", class: "conv-act", "aria-label": `Delete ${c.title}`, title: "Delete", text: "×",
      onclick: () => deleteConversation(c) }))));
  if (!ui.conversations.length) {
    box.append(el("li", { class: "conv-empty", text: query ? "No conversation matches" : "No conversations yet" }));
  }
  markCurrent();
}

let searchTimer = null;
$("search").addEventListener("input", (e) => {
  ui.search = e.target.value;
  clearTimeout(searchTimer);
  searchTimer = setTimeout(loadConversations, 200);
});

// ------------------------------------------------------------------ phone layout: the sidebar as a drawer

function closeMenu() {
  document.body.classList.remove("menu-open");
  $("menu").setAttribute("aria-expanded", "false");
}
$("menu").addEventListener("click", () => {
  const open = !document.body.classList.contains("menu-open");
  document.body.classList.toggle("menu-open", open);
  $("menu").setAttribute("aria-expanded", String(open));
});
$("scrim").addEventListener("click", closeMenu);

// ------------------------------------------------------------------ services and heartbeat (the status dialog)

$("open-status").addEventListener("click", () => { refreshStatus(); $("status-dialog").showModal(); });
$("status-close").addEventListener("click", () => $("status-dialog").close());

function showHeartbeat(m) {
  const running = m.status === "running";
  const paused = m.paused === true || m.status === "paused";
  $("hb-dot").className = `dot ${paused ? "warn" : running ? "on" : "off"}`;
  let text = paused ? "Paused" : running ? "Running" : "Stopped";
  if (m.interval !== undefined && m.interval !== null) ui.hbInterval = m.interval;
  if (ui.hbInterval !== undefined) text += ` · every ${ui.hbInterval} s`;
  $("hb-status").textContent = text;
}

for (const button of document.querySelectorAll("[data-hb]")) {
  button.addEventListener("click", () => {
    const message = { type: "heartbeat_control", action: button.dataset.hb };
    if (message.action === "start") {
      const value = Number($("hb-interval").value);
      if (!Number.isFinite(value) || value <= 0) { toast("The interval must be a positive number of seconds", "error"); return; }
      message.interval = value;
    }
    if (!control.send(message)) { toast("Not connected; try again in a moment", "error"); return; }
    if (message.action === "pause" || message.action === "resume") {
      control.send({ type: "heartbeat_control", action: "status" });
    }
  });
}

async function refreshStatus() {
  let status;
  try { status = await (await fetch("/api/status")).json(); } catch { return; }
  setStatus("svc-agent-dot", "svc-agent", true, status.agent.line);
  setStatus("svc-cu-dot", "svc-cu", status.computer_use.on, status.computer_use.line);
  setStatus("svc-discord-dot", "svc-discord", status.discord.on, status.discord.line);
  $("agent-line").textContent = status.agent.line;
  cuToggle.disabled = !status.computer_use.on;
  $("cu-label").classList.toggle("off", !status.computer_use.on);
  $("cu-label").title = status.computer_use.line;
  $("cu-reason").textContent = status.computer_use.on ? "" : "(off)";
  const hb = status.heartbeat;
  showHeartbeat({ status: hb.running ? "running" : "stopped", paused: hb.paused, interval: hb.interval });
  if (!document.activeElement || document.activeElement.id !== "hb-interval") $("hb-interval").value = hb.interval;
}

refreshStatus();
loadConversations();
input.focus();
