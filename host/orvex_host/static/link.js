// A WebSocket to the host's gateway that comes back after a dropped connection.

export class Link {
  constructor(name, onMessage, onState) {
    this.name = name;
    this.onMessage = onMessage;
    this.onState = onState;
    this.delay = 500;
    this.ws = null;
    this.open = false;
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
    ws.addEventListener("close", () => {
      const was = this.open;
      this.open = false;
      if (this.ws !== ws) return;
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
