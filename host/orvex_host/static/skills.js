// The skills page: list the skill scripts, run one, show what it returned.

import { el, pretty, toast } from "./dom.js";

const $ = (id) => document.getElementById(id);
let current = null;

async function load() {
  const data = await (await fetch("/api/skills")).json();
  $("folder").textContent = `Skills folder: ${data.folder}`;
  const list = $("skill-list");
  list.replaceChildren();
  if (!data.skills.length) {
    list.append(el("div", { class: "panel hint", text: "No skills yet. Put a .py file defining async def run(ctx, params) in the skills folder." }));
    return;
  }
  for (const skill of data.skills) {
    const item = el("button", { class: "skill-item", type: "button", "data-skill": skill.name, onclick: () => choose(skill, item) },
      el("div", { class: "name", text: skill.name }),
      el("div", { class: "desc", text: skill.description || "No description" }));
    list.append(item);
  }
}

function choose(skill, item) {
  current = skill;
  for (const b of document.querySelectorAll(".skill-item")) b.classList.toggle("current", b === item);
  $("skill-panel").hidden = false;
  $("skill-name").textContent = skill.name;
  $("skill-desc").textContent = skill.description || "";
  $("params").value = JSON.stringify(skill.example || {}, null, 2);
  $("result").hidden = true;
}

// Control and bidirectional formatting characters in a file name shown as
// their code points: "résumé \u202egnp.exe" must not read "résumé exe.png".
const HIDDEN = /[\u0000-\u001f\u007f-\u009f\u061c\u200b-\u200f\u2028-\u202e\u2060-\u2069\ufeff]/g;
export function visible(name) {
  return name.replace(HIDDEN, (c) => `⟨U+${c.codePointAt(0).toString(16).toUpperCase().padStart(4, "0")}⟩`);
}

function show(record) {
  $("result").hidden = false;
  const ok = record.success === true || (record.success && record.error == null);
  $("result-badge").textContent = ok ? "succeeded" : "failed";
  $("result-badge").className = `badge ${ok ? "ok" : "bad"}`;
  $("result-time").textContent = `in ${Number(record.duration_seconds).toFixed(2)} s`;
  $("result-error").hidden = !record.error;
  $("result-error").textContent = record.error || "";
  $("result-value").textContent = pretty(record.result);
  $("result-logs").textContent = (record.logs || []).join("\n") || "(nothing logged)";
  const files = $("result-files");
  files.replaceChildren();
  for (const file of record.files || []) {
    const item = el("li", {}, el("a", { href: file.url, target: "_blank", rel: "noopener", text: visible(file.name) }));
    if (/\.(png|jpe?g|gif|webp)$/i.test(file.name)) item.append(el("img", { src: file.url, alt: file.name }));
    files.append(item);
  }
  if (!files.children.length) files.append(el("li", { class: "hint", text: "(no files)" }));
}

$("run").addEventListener("click", async () => {
  if (!current) return;
  let params;
  try {
    params = JSON.parse($("params").value || "{}");
  } catch (e) {
    toast(`The parameters are not valid JSON: ${e.message}`, "error");
    return;
  }
  if (!params || typeof params !== "object" || Array.isArray(params)) {
    toast("The parameters must be a JSON object", "error");
    return;
  }
  $("run").disabled = true;
  $("cancel").hidden = false;
  $("run-state").textContent = "Running…";
  try {
    const response = await fetch(`/api/skills/${encodeURIComponent(current.name)}/run`, {
      method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ params }),
    });
    const record = await response.json();
    if (!response.ok) throw new Error(record.detail || response.statusText);
    show(record);
  } catch (e) {
    toast(`The skill could not be run: ${e.message}`, "error");
  } finally {
    $("run").disabled = false;
    $("cancel").hidden = true;
    $("run-state").textContent = "";
  }
});

$("cancel").addEventListener("click", async () => {
  if (!current) return;
  $("run-state").textContent = "Cancelling…";
  try {
    await fetch(`/api/skills/${encodeURIComponent(current.name)}/cancel`, {
      method: "POST", headers: { "Content-Type": "application/json" }, body: "{}",
    });
  } catch {
    toast("The run could not be cancelled", "error");
  }
});

load();
