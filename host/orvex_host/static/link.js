// A WebSocket to the host's gateway that comes back after a dropped connection.

export class Link {
  constructor(name, onMessage, onState) {
    this.name = name;
    this.onMessage = onMessage;
    this.onState = onState;
    this.delay = 500;
    this.ws = null;
    this.open = false;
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
      this.delay = 500;
      this.onState(this, true);
    });
    ws.addEventListener("message", (e) => {
      let message;
      try { message = JSON.parse(e.data); } catch { return; }
      if (message && typeof message === "object") this.onMessage(message, this);
    });
    ws.addEventListener("close", (e) => {
      const was = this.open;
      this.open = false;
      if (this.ws !== ws) return;
      this.closeCode = e.code;
      this.retryAt = Date.now() + this.delay;
      this.onState(this, false, was);
      setTimeout(() => this.connect(), this.delay);
      this.delay = Math.min(this.delay * 2, 5000);
    });
  }

  // Why the connection is down, in words for the page.
  why() {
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
