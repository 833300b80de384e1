// A WebSocket to the host's gateway that comes back after a dropped connection.

export class Link {
  constructor(name, onMessage, onState) {
    this.name = name;
    this.onMessage = onMessage;
    this.onState = onState;
    this.delay = 500;
    this.ws = null;
    this.open = false;
    this.reason = "";        // why the last attempt failed, when the host said
    this.closeCode = null;   // how the last connection ended (see why())
    this.retryAt = 0;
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
      this.closeCode = e.code;
      this.retryAt = Date.now() + this.delay;
      if (e.code === 1013) this.reason = "too many connections";
      else if (!was) this.reason = await refusedBecause();
      else this.reason = "";
      this.onState(this, false, was);
      setTimeout(() => this.connect(), this.delay);
      this.delay = Math.min(this.delay * 2, 5000);
    });
  }

  // Why the connection is down, in words for the page.
  why() {
    if (this.reason) return `Cannot connect: ${this.reason}. Retrying…`;
    return `Reconnecting… ${this.cause()}`;
  }

  cause() {
    const wait = Math.max(1, Math.round((this.retryAt - Date.now()) / 1000));
    if (this.closeCode === null) return "(connecting to the server)";
    if (this.closeCode === 1008) return "(the server refused the connection; trying again)";
    if (this.closeCode === 1012 || this.closeCode === 1001) return "(the server is restarting)";
    if (this.closeCode === 1013) return "(the server is busy: too many connections)";
    return `(the server cannot be reached; trying again in ${wait} s)`;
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
