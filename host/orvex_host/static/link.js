// A WebSocket to the host's gateway that comes back after a dropped connection.

export class Link {
  constructor(name, onMessage, onState) {
    this.name = name;
    this.onMessage = onMessage;
    this.onState = onState;
    this.delay = 500;
    this.ws = null;
    this.open = false;
    this.reason = "";  // why the last attempt failed, when the host said
    this.connect();
  }

  url() {
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    return `${scheme}//${location.host}/sockhub`;
  }

  connect() {
    const ws = new WebSocket(this.url());
    this.ws = ws;
    ws.addEventListener("open", () => {
      this.open = true;
      this.reason = "";
      this.delay = 500;
      this.onState(this, true);
    });
    ws.addEventListener("message", (e) => {
      let message;
      try { message = JSON.parse(e.data); } catch { return; }
      if (message && typeof message === "object") this.onMessage(message, this);
    });
    ws.addEventListener("close", async (e) => {
      const was = this.open;
      this.open = false;
      if (this.ws !== ws) return;
      if (e.code === 1013) this.reason = "too many connections";
      else if (!was) this.reason = await refusedBecause();
      else this.reason = "";
      this.onState(this, false, was);
      setTimeout(() => this.connect(), this.delay);
      this.delay = Math.min(this.delay * 2, 5000);
    });
  }

  send(message) {
    if (!this.open) return false;
    this.ws.send(JSON.stringify(message));
    return true;
  }

  // Drop the connection (the page then reconnects as after a network loss).
  drop() { if (this.ws) this.ws.close(); }
}

// A handshake refused before it was accepted says nothing to the page; the
// status route tells whether this browser lacks the token.
async function refusedBecause() {
  try {
    const answer = await fetch("/api/status", { cache: "no-store" });
    if (answer.status === 401) return "not authorised (open the link the host printed)";
  } catch { /* the host is down: just reconnect */ }
  return "";
}
