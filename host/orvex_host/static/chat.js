// The chat page.
//
// Two connections to the gateway: "chat" carries the turns, "control" the
// approvals, stop requests and heartbeat commands.  The gateway reads one
// connection's messages one at a time, so an approval or a stop sent on the
// connection whose turn is running would only be read after the turn.

import { Link } from "./link.js";
import { ago, el, pngUrl, pretty, setStatus, toast } from "./dom.js";

const $ = (id) => document.getElementById(id);
const messages = $("messages");
const input = $("input");
const cuToggle = $("cu-toggle");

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
};

// ------------------------------------------------------------------ layout

function scrollDown() {
  messages.scrollTop = messages.scrollHeight;
}

function clearMessages() {
  const welcome = $("welcome");
  messages.replaceChildren();
  if (welcome) messages.append(welcome);
  welcome.hidden = false;
  endTurn();
}

function hideWelcome() {
  const welcome = $("welcome");
  if (welcome) welcome.hidden = true;
}

function addUser(text) {
  hideWelcome();
  messages.append(el("div", { class: "msg user" }, el("div", { class: "bubble", text })));
  scrollDown();
}

function addAssistant(text) {
  hideWelcome();
  messages.append(el("div", { class: "msg assistant" }, el("div", { class: "bubble", text })));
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
}

function endTurn() {
  if (ui.bubble) ui.bubble.classList.remove("streaming");
  if (ui.thinking) ui.thinking.classList.add("settled");
  ui.turn = ui.bubble = ui.thinking = ui.mode = null;
  ui.calls = new Map();
  // A request the turn asked about dies with it (a stop, an error): its
  // buttons would answer nobody.
  for (const id of ui.turnApprovals) approvalExpired(id);
  ui.turnApprovals = new Set();
  if (ui.busy) {
    setBusy(false);
    loadConversations();
  }
}

// ------------------------------------------------------------------ events

function showText(content, streaming) {
  if (!ui.bubble) {
    const bubble = el("div", { class: "bubble" });
    put(el("div", { class: "msg assistant" }, bubble));
    ui.bubble = bubble;
  }
  if (streaming) {
    ui.bubble.classList.add("streaming");
    ui.bubble.textContent += content;
  } else {
    ui.bubble.textContent = content;
    ui.bubble.classList.remove("streaming");
    ui.bubble = null;
  }
  scrollDown();
}

function toolCard(ev) {
  const card = el("div", { class: "card tool" },
    el("div", { class: "card-head" },
      el("span", { class: "icon", text: "⚙" }),
      el("span", { class: "tool-name", text: ev.tool || "tool" }),
      el("span", { class: "badge", text: "running" })),
    el("pre", { class: "args", text: pretty(ev.arguments ?? {}) }));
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
  if (ev.screenshot) {
    const url = pngUrl(ev.image_base64);
    if (url) {
      const img = el("img", { class: "shot", src: url, alt: "Screenshot", onclick: () => window.open(url) });
      img.addEventListener("load", scrollDown);
      body.append(img);
    }
  }
  card.append(body);
  scrollDown();
}

function approvalCard(ev) {
  if (!ev.approval_id || ui.approvals.has(ev.approval_id)) return;
  ui.approvals.add(ev.approval_id);
  const decide = (approved) => {
    if (!control.send({ type: "approve", approval_id: ev.approval_id, approved })) {
      toast("Not connected; try again in a moment", "error");
      return;
    }
    for (const b of actions.querySelectorAll("button")) b.disabled = true;
  };
  const actions = el("div", { class: "actions" },
    el("button", { class: "btn primary", type: "button", text: "Approve", onclick: () => decide(true) }),
    el("button", { class: "btn", type: "button", text: "Deny", onclick: () => decide(false) }),
    el("span", { class: "decided" }));
  const card = el("div", { class: "card approval", "data-approval": ev.approval_id },
    el("div", { class: "card-head" },
      el("span", { class: "icon warn", text: "⚠" }),
      el("span", { text: ev.message || "Approval needed" }),
      el("span", { class: "badge warn", text: "needs approval" })),
    el("pre", { class: "args", text: `${ev.tool || "tool"} ${pretty(ev.arguments ?? {})}` }),
    actions);
  ui.bubble = null;
  put(card);
}

function approvalSettled(id, approved, success) {
  const card = messages.querySelector(`[data-approval="${CSS.escape(String(id))}"]`);
  if (!card) return;
  for (const b of card.querySelectorAll("button")) b.disabled = true;
  const badge = card.querySelector(".badge");
  badge.textContent = approved ? "approved" : "denied";
  badge.className = `badge ${approved ? "ok" : "bad"}`;
  card.querySelector(".decided").textContent =
    success === false ? "This request had already been settled." : approved ? "You approved this." : "You denied this.";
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

function agentEvent(ev) {
  switch (ev.type) {
    case "mode":
      // The banner and its tooltip say in the page's words which route
      // answers: the gateway's "message" names computer use on both routes.
      ui.mode = ev.mode;
      put(el("div", { class: `mode ${ev.mode || ""}`, title: ev.mode === "computer_use"
          ? "The computer-use agent sees your screen and works it with the mouse and keyboard"
          : "The standard agent answers with the host's tools; it asks before changing anything",
        text: ev.mode === "computer_use" ? "Computer use · controlling your screen" : "Standard agent" }));
      break;
    case "thinking":
      if (!ui.thinking) {
        ui.thinking = put(el("div", { class: "thinking" }, el("span", { class: "spinner" }), el("span")));
      }
      ui.thinking.lastChild.textContent = ev.message || "Thinking…";
      break;
    case "iteration":
      put(el("div", { class: "iteration", text: `Step ${ev.number} of ${ev.max}` }));
      break;
    case "text_delta":
      showText(ev.content || "", true);
      break;
    case "text":
      showText(ev.content || "", false);
      break;
    case "tool_call":
      toolCard(ev);
      break;
    case "tool_result":
      toolResult(ev);
      break;
    case "tool_approval_needed":
      approvalCard(ev);
      if (ev.approval_id) ui.turnApprovals.add(ev.approval_id);
      break;
    case "approval_result":
      approvalSettled(ev.approval_id, ev.approved);
      break;
    case "error":
      ui.bubble = null;
      put(el("div", { class: "error-card", role: "alert", text: ev.message || "Something went wrong" }));
      // A computer-use task ends with its error; a standard turn ends with
      // "done", unless the gateway itself reports the failure.
      if (ui.mode === "computer_use" || /^(Agent error|No suitable|Agent not)/.test(ev.message || "")) endTurn();
      break;
    case "cancelled":
      put(el("div", { class: "note stopped", text: `■ ${ev.message || "Stopped"}` }));
      endTurn();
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
      for (const m of message.messages || []) {
        if (m.role === "user") addUser(m.content);
        else if (m.role === "assistant") addAssistant(m.content);
      }
      if ((message.messages || []).length) hideWelcome();
      scrollDown();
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
      approvalCard(message);
      break;
    default:
      break;
  }
}

function onState() {
  const up = chat.open && control.open;
  const conn = $("conn");
  conn.replaceChildren(el("span", { class: `dot ${up ? "on" : "warn"}` }),
    el("span", { text: up ? "Connected" : "Reconnecting…" }));
  if (!chat.open && ui.resuming) {
    // The answer is lost with the connection: ask again once it is back.
    ui.resuming = ui.shown = false;
    ui.pendingResume = ui.conversation;
  }
  if (chat.open && ui.pendingResume) sendPendingResume();
  if (!chat.open && ui.busy) {
    put(el("div", { class: "note stopped", text: "Connection lost: the rest of this answer was not received." }));
    endTurn();
  }
}

const chat = new Link("chat", onChat, onState);
const control = new Link("control", onControl, onState);
window.orvex = { chat, control };  // for people poking at the page (and its tests)

// ------------------------------------------------------------------ sending

function send(text) {
  text = text.trim();
  if (!text || ui.busy) return;
  // While a reload's conversation is on its way its messages would replace
  // this one's: it goes once they are shown.
  if (ui.resuming) { ui.held = text; return; }
  const message = { type: "chat", content: text };
  // With computer use available the toggle decides the route either way: an
  // explicit false keeps a phrase such as "use vision" on the standard agent.
  if (!cuToggle.disabled) message.computer_use = cuToggle.checked;
  if (!chat.send(message)) {
    toast("Not connected yet; your message was kept", "error");
    return;
  }
  ui.shown = true;
  endTurn();
  addUser(text);
  setBusy(true);
  input.value = "";
  grow();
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
input.addEventListener("input", grow);
$("stop").addEventListener("click", () => control.send({ type: "stop_task" }));
$("new-chat").addEventListener("click", () => {
  if (ui.busy) { toast("Wait for the answer, or press Stop first"); return; }
  if (chat.send({ type: "new_conversation" })) ui.shown = true;
});
for (const button of document.querySelectorAll(".suggestions button")) {
  button.addEventListener("click", () => send(button.textContent));
}

// ------------------------------------------------------------------ conversations

function markCurrent() {
  for (const b of document.querySelectorAll("#conversations button")) {
    b.classList.toggle("current", b.dataset.id === ui.conversation);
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

async function loadConversations() {
  // The status fetched here may predate a conversation switch that arrives
  // on the socket while it is in flight; only a status no newer event has
  // overtaken may name the current conversation.
  const epoch = ui.conversationEpoch;
  try {
    const [list, status] = await Promise.all([
      fetch("/api/conversations").then((r) => r.json()),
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
  box.replaceChildren(...ui.conversations.map((c) => el("li", {},
    el("button", {
      type: "button", "data-id": c.id, title: c.title,
      onclick: () => {
        if (ui.busy) { toast("Wait for the answer, or press Stop first"); return; }
        if (chat.send({ type: "resume_conversation", conversation_id: c.id })) ui.shown = true;
      },
    }, el("span", { class: "conv-title", text: c.title }),
       el("span", { class: "conv-meta", text: `${c.count} ${c.count === 1 ? "message" : "messages"} · ${ago(c.updated)}` })))));
  if (!ui.conversations.length) box.append(el("li", { class: "conv-empty", text: "No conversations yet" }));
  markCurrent();
}

// ------------------------------------------------------------------ services and heartbeat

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
  cuToggle.disabled = !status.computer_use.on;
  $("cu-label").classList.toggle("off", !status.computer_use.on);
  $("cu-label").title = status.computer_use.line;
  $("cu-reason").textContent = status.computer_use.on ? "" : "(off: see Services)";
  const hb = status.heartbeat;
  showHeartbeat({ status: hb.running ? "running" : "stopped", paused: hb.paused, interval: hb.interval });
  if (!document.activeElement || document.activeElement.id !== "hb-interval") $("hb-interval").value = hb.interval;
}

refreshStatus();
loadConversations();
input.focus();
