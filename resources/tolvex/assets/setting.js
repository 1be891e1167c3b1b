// The settings page: reads the settings map and what the program knows about its network,
// player and plugins from "/api", lets a person change them with ordinary controls, and saves
// the whole map at once, which restarts the program. Every text goes through _().

import { _, N_, format, available, choose, use, language } from "./i18n.js";

// "?page=N" opens a section; the tray's help item opens "?page=4".
const SECTIONS = [
  { id: "receiver", page: 0, title: N_("Receiver") },
  { id: "network", page: 1, title: N_("Network") },
  { id: "player", page: 2, title: N_("Player") },
  { id: "plugins", page: 3, title: N_("Plugins") },
  { id: "log", page: 5, title: N_("Log") },
  { id: "help", page: 4, title: N_("Help") },
];
// The sections whose values the Save button sends.
const EDITING = new Set(["receiver", "network", "player"]);

// Control points are asked to keep a friendly name under 64 characters.
const NAME_MAX = 64;
const RESTART_LIMIT_MS = 30000;
const POLL_MS = 500;
const LANGUAGE_KEY = "tolvex.language";

// What the program may answer in "message"; anything else is shown as it came.
const SERVER_MESSAGES = [
  N_("json format error"),
  N_("Downloading other plugin now"),
  N_("Installing a plugin needs the user's approval at the desktop"),
  N_("Only http and https plugin URLs are accepted"),
  N_("Who may cast: choose everyone, ask or listed, and list IPv4 or IPv6 addresses"),
];

const PLAYER_HINTS = {
  PlayerPosition: N_("Where on the screen the player window opens."),
  PlayerSize: N_("How large the player window opens."),
  PlayerHW: N_("Let the graphics hardware decode video. Turn it off if the picture shows faults."),
  PlayerOntop: N_("Keep the player window above other windows."),
  PlayerDefaultVolume: N_("The volume the player starts with, from 0 to 100."),
};

// Who may control the receiver, as the Cast_Access setting names it.
const CAST_MODES = [
  { value: "everyone", title: N_("Everyone on the served networks") },
  { value: "ask", title: N_("Ask at this computer the first time") },
  { value: "listed", title: N_("Only the listed addresses") },
];

const PLATFORMS = { linux: "Linux", darwin: "macOS", win32: "Windows" };

const state = {
  settings: {}, // the map as last loaded: keys the page does not edit go back unchanged
  info: { version: "", platform: "", plugins: [] },
  interfaces: [],
  player: [],
  initial: null, // the editable values as loaded
  draft: null, // the editable values as the person left them
  errors: {}, // field id -> function giving the text
  section: "receiver",
  service: "running",
  busy: false,
  log: null,
  languages: { en: "English" },
};
let banner = null; // { kind, text: () => string, items, action }

class Restarting extends Error {}

// ---------------------------------------------------------------- small helpers

function h(tag, props, ...children) {
  const element = document.createElement(tag);
  for (const [name, value] of Object.entries(props || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (name === "class") element.className = value;
    else if (name.startsWith("on")) element.addEventListener(name.slice(2), value);
    else if (typeof value !== "string" && name in element) element[name] = value;
    else element.setAttribute(name, value === true ? "" : value);
  }
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined || child === false) continue;
    element.append(child instanceof Node ? child : String(child));
  }
  return element;
}

function byId(id) {
  return document.getElementById(id);
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function stringList(value) {
  return Array.isArray(value) ? value.filter((item) => typeof item === "string") : [];
}

// The addresses of the list's text: one per line, blank lines left out.
function addressLines(text) {
  return text.split("\n").map((line) => line.trim()).filter((line) => line !== "");
}

const IPV4 = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/;

// An IPv4 or IPv6 address as the program reads one; host names and networks are not.
function validAddress(text) {
  if (IPV4.test(text)) return true;
  if (!/^[0-9A-Fa-f:.]+$/.test(text) || !text.includes(":")) return false;
  try {
    new URL("http://[" + text + "]/");
    return true;
  } catch (error) {
    return false;
  }
}

function sameList(a, b) {
  return a.length === b.length && a.every((item, i) => item === b[i]);
}

function serverMessage(text) {
  return SERVER_MESSAGES.includes(text) ? _(text) : text;
}

function prefixLength(netmask) {
  const bits = netmask.split(".").map((part) => Number(part).toString(2).padStart(8, "0")).join("");
  return /^1*0*$/.test(bits) ? String(bits.indexOf("0") === -1 ? 32 : bits.indexOf("0")) : netmask;
}

function port() {
  return location.port || "80";
}

// ---------------------------------------------------------------- talking to the program

async function api(query, signal) {
  const answer = await fetch("/api?query=" + query, { cache: "no-store", signal });
  if (answer.status === 503) throw new Restarting();
  if (!answer.ok) throw new Error(format(_("Tolvex answered with status {status}."), { status: answer.status }));
  return answer.json();
}

async function post(field, value) {
  const answer = await fetch("/", { method: "POST", body: new URLSearchParams({ [field]: value }) });
  if (answer.status === 503) throw new Restarting();
  if (!answer.ok) throw new Error(format(_("Tolvex answered with status {status}."), { status: answer.status }));
  return answer.json();
}

function describeFailure(error) {
  if (error instanceof TypeError) return _("Cannot reach Tolvex. Check that it is running.");
  return error.message;
}

// The value the program uses for a player key: a whole number as stored, else the default.
function effective(settings, description) {
  const value = settings[description.key];
  if (Number.isInteger(value)) return value;
  if (typeof value === "boolean") return value ? 1 : 0;
  return description.default;
}

// A mode the program does not know lets in only the listed addresses; the page shows that.
function castAccessOf(stored) {
  if (stored === undefined) return "everyone";
  return CAST_MODES.some((m) => m.value === stored) ? stored : "listed";
}

function editable(settings, player) {
  const values = {
    name: typeof settings.DLNA_FriendlyName === "string" ? settings.DLNA_FriendlyName : "",
    additional: stringList(settings.Additional_Interfaces),
    blocked: stringList(settings.Blocked_Interfaces),
    castAccess: castAccessOf(settings.Cast_Access),
    castAllowed: stringList(settings.Cast_Allowed).join("\n"),
    player: {},
  };
  for (const description of player) values.player[description.key] = String(effective(settings, description));
  return values;
}

async function loadAll() {
  const [settings, info, interfaces, player] = await Promise.all([
    api("launch-param"),
    api("plugin-info"),
    api("interfaces"),
    api("player-settings"),
  ]);
  state.settings = settings;
  state.info = info;
  state.interfaces = interfaces.interfaces || [];
  state.player = (player.settings || []).filter((d) => ["choice", "switch", "range"].includes(d.kind));
  state.initial = editable(settings, state.player);
  state.draft = structuredClone(state.initial);
  state.errors = {};
  state.service = "running";
  state.log = null;
}

function retry() {
  return { action: { text: () => _("Try again"), run: () => refresh() } };
}

// Polls until the program answers again, then shows the values it now has.
async function comeBack(done) {
  state.service = "restarting";
  state.busy = true;
  setBanner("info", () => _("Tolvex is restarting…"));
  updateService();
  updateSaveBar();
  const deadline = Date.now() + RESTART_LIMIT_MS;
  for (;;) {
    await sleep(POLL_MS);
    try {
      await api("launch-param", AbortSignal.timeout(3000));
      break;
    } catch (error) {
      if (Date.now() > deadline) {
        state.busy = false;
        state.service = "unknown";
        updateService();
        setBanner("error", () => format(
          _("Tolvex did not come back within {seconds} seconds. If it started on another port, open the settings again from the tray menu."),
          { seconds: RESTART_LIMIT_MS / 1000 }), retry());
        updateSaveBar();
        return;
      }
    }
  }
  await refresh(done);
}

async function refresh(done) {
  state.busy = true;
  try {
    await loadAll();
    state.busy = false;
    render();
    if (done) setBanner("success", done);
    else setBanner(null);
  } catch (error) {
    state.busy = false;
    if (error instanceof Restarting) return comeBack(done);
    const reason = describeFailure(error);
    setBanner("error", () => format(_("Cannot read the settings: {reason}"), { reason }), retry());
    updateSaveBar();
  }
}

// ---------------------------------------------------------------- the top message

function setBanner(kind, text, extra) {
  banner = kind ? { kind, text, ...(extra || {}) } : null;
  renderBanner();
}

function renderBanner() {
  const element = byId("banner");
  element.replaceChildren();
  element.className = "banner";
  element.setAttribute("role", banner && banner.kind === "error" ? "alert" : "status");
  if (!banner) return;
  element.classList.add(banner.kind);
  element.append(h("div", null, banner.text()));
  if (banner.items && banner.items.length) {
    const link = (item) => h("a", {
      href: "#" + item.field,
      onclick: (event) => {
        event.preventDefault();
        focusField(item.field);
      },
    }, item.text());
    element.append(h("ul", null, banner.items.map((item) => h("li", null, link(item)))));
  }
  if (banner.action) {
    const { run, text } = banner.action;
    element.append(h("div", null, h("button", { type: "button", class: "secondary", onclick: run }, text())));
  }
}

// ---------------------------------------------------------------- fields and errors

function fieldError(id) {
  const error = state.errors[id];
  return h("p", { class: "error-text", id: id + "-error", hidden: !error }, error ? error() : "");
}

function showError(id) {
  const element = byId(id + "-error");
  const control = byId(id);
  const error = state.errors[id];
  if (element) {
    element.textContent = error ? error() : "";
    element.hidden = !error;
  }
  if (control) {
    if (error) control.setAttribute("aria-invalid", "true");
    else control.removeAttribute("aria-invalid");
  }
}

function clearError(id) {
  if (!state.errors[id]) return;
  delete state.errors[id];
  showError(id);
}

function focusField(id) {
  const section = SECTIONS.find((s) => byId("panel-" + s.id).contains(byId(id)));
  if (section) show(section.id);
  byId(id).focus();
}

function card(title, ...children) {
  return h("section", { class: "card" }, title ? h("h2", null, title) : null, children);
}

function fact(term, detail) {
  return [h("dt", null, term), h("dd", null, detail)];
}

// ---------------------------------------------------------------- Receiver

function servedAddresses() {
  const addresses = [];
  for (const iface of state.interfaces) {
    if (iface.served) for (const a of iface.addresses) addresses.push(a.address + ":" + port());
  }
  return addresses;
}

function serviceText() {
  if (state.service === "running") return _("Running: phones on the served networks can cast to it");
  if (state.service === "restarting") return _("Restarting…");
  return _("Not answering");
}

function updateService() {
  const element = byId("service-state");
  if (!element) return;
  element.textContent = serviceText();
  element.className = "state " + (state.service === "running" ? "on" : "off");
}

function castHint(mode) {
  if (mode === "ask") {
    return _("A device that is not listed cannot control Tolvex until you allow it in the question Tolvex shows here. Without the tray (tolvex-cli) nobody can answer: only the listed addresses may cast.");
  }
  if (mode === "listed") return _("Other devices can see what plays, but cannot control Tolvex.");
  return _("Any phone on the served networks can control Tolvex, as before.");
}

function updateCastHint() {
  byId("cast-access-hint").textContent = castHint(state.draft.castAccess);
}

function receiverPanel() {
  const draft = state.draft;
  const addresses = servedAddresses();
  return [
    card(_("Receiver"),
      h("div", { class: "field" },
        h("label", { for: "name" }, _("Friendly name")),
        h("input", {
          type: "text", id: "name", value: draft.name, autocomplete: "off", spellcheck: "false",
          placeholder: _("Tolvex(computer name)"), "aria-describedby": "name-hint name-error",
          "aria-invalid": state.errors.name ? "true" : null,
          oninput: (event) => { draft.name = event.target.value; clearError("name"); updateSaveBar(); },
        }),
        h("p", { class: "hint", id: "name-hint" }, format(
          _("The name phones show for this receiver, at most {max} characters. Leave it empty for the default: Tolvex and this computer's name."),
          { max: NAME_MAX })),
        fieldError("name"))),
    card(_("Who may cast"),
      h("div", { class: "field" },
        h("label", { for: "cast-access" }, _("Access")),
        h("select", {
          id: "cast-access", "aria-describedby": "cast-access-hint",
          onchange: (event) => { draft.castAccess = event.target.value; updateCastHint(); updateSaveBar(); },
        }, CAST_MODES.map((m) => h("option", { value: m.value, selected: m.value === draft.castAccess }, _(m.title)))),
        h("p", { class: "hint", id: "cast-access-hint" }, castHint(draft.castAccess))),
      h("div", { class: "field" },
        h("label", { for: "cast-allowed" }, _("Addresses that may always cast")),
        h("textarea", {
          id: "cast-allowed", rows: "4", spellcheck: "false", autocomplete: "off",
          placeholder: "192.168.1.20\nfe80::1c2b:3aff:fe4d:5e6f", "aria-describedby": "cast-allowed-hint cast-allowed-error",
          "aria-invalid": state.errors["cast-allowed"] ? "true" : null,
          oninput: (event) => { draft.castAllowed = event.target.value; clearError("cast-allowed"); updateSaveBar(); },
        }, draft.castAllowed),
        h("p", { class: "hint", id: "cast-allowed-hint" },
          _("One IPv4 or IPv6 address per line, as the phone has it on your network.")),
        fieldError("cast-allowed"))),
    card(_("Status"),
      h("dl", { class: "facts" },
        fact(_("Cast service"), h("span", { id: "service-state", class: "state on" }, serviceText())),
        fact(_("Served at"), addresses.length ? addresses.join(", ") : _("No network is served; see Network.")),
        fact(_("Version"), state.info.version || "?"),
        fact(_("Platform"), PLATFORMS[state.info.platform] || state.info.platform || "?"),
        fact(_("This page"), location.origin + "/"))),
  ];
}

// ---------------------------------------------------------------- Network

// The rule the program serves by: gateway interfaces and added ones, never blocked ones.
function servedByDraft(iface) {
  const { additional, blocked } = state.draft;
  if (blocked.includes(iface.name)) return false;
  return iface.gateway || additional.includes(iface.name);
}

function interfaceStateText(iface) {
  const now = servedByDraft(iface);
  const changed = now !== iface.served;
  if (changed) return now ? _("Served after saving") : _("Not served after saving");
  return now ? _("Served") : _("Not served");
}

function setServed(iface, on) {
  const draft = state.draft;
  const without = (list) => list.filter((name) => name !== iface.name);
  if (on) {
    draft.blocked = without(draft.blocked);
    if (!iface.gateway && !draft.additional.includes(iface.name)) {
      draft.additional = [...draft.additional, iface.name];
    }
  } else {
    draft.additional = without(draft.additional);
    if (iface.gateway && !draft.blocked.includes(iface.name)) draft.blocked = [...draft.blocked, iface.name];
  }
}

function interfaceRow(iface, index) {
  const id = "interface-" + index;
  const addresses = iface.addresses.map((a) => a.address + "/" + prefixLength(a.netmask)).join(", ");
  return h("div", { class: "switch-row" },
    h("div", { class: "what" },
      h("label", { for: id }, iface.name),
      iface.gateway ? h("span", { class: "badge" }, _("gateway")) : null,
      h("div", { class: "hint" }, addresses),
      h("div", { class: "hint", id: id + "-state" }, interfaceStateText(iface))),
    h("input", {
      type: "checkbox", role: "switch", class: "switch", id, checked: servedByDraft(iface),
      "data-interface": iface.name, "aria-describedby": id + "-state",
      onchange: (event) => {
        setServed(iface, event.target.checked);
        byId(id + "-state").textContent = interfaceStateText(iface);
        updateSaveBar();
      },
    }));
}

function networkPanel() {
  const known = new Set(state.interfaces.map((iface) => iface.name));
  const absent = [
    ...state.draft.additional.filter((name) => !known.has(name)).map((name) => format(_("{name} (on)"), { name })),
    ...state.draft.blocked.filter((name) => !known.has(name)).map((name) => format(_("{name} (off)"), { name })),
  ];
  return [
    card(_("Network interfaces"),
      h("p", { class: "lead" },
        _("Tolvex serves the interfaces that have a gateway route and the ones you turn on. An interface you turn off is never served. Phones find Tolvex only on a served network.")),
      state.interfaces.length
        ? state.interfaces.map(interfaceRow)
        : h("p", null, _("This computer has no IPv4 network interface.")),
      absent.length
        ? h("p", { class: "hint" },
          format(_("Also kept in the settings, for interfaces not present now: {names}"), { names: absent.join(", ") }))
        : null,
      h("p", { class: "hint" }, _("Changes take effect when you save."))),
  ];
}

// ---------------------------------------------------------------- Player

function alsoText(description, value) {
  const choice = (description.choices || []).find((c) => String(c.value) === value);
  if (!choice || !choice.also) return "";
  const parts = Object.entries(choice.also).map(([key, other]) => {
    const target = state.player.find((d) => d.key === key);
    const otherChoice = target && (target.choices || []).find((c) => c.value === other);
    return format(_("{setting} to {value}"), {
      setting: target ? _(target.title) : key,
      value: otherChoice ? _(otherChoice.title) : other,
    });
  });
  return format(_("{choice} also sets {changes}."), { choice: _(choice.title), changes: parts.join(", ") });
}

function setPlayerValue(key, value) {
  state.draft.player[key] = value;
  const control = byId(key);
  if (control && control.value !== value) control.value = value;
}

function choiceField(description) {
  const key = description.key;
  const value = state.draft.player[key];
  const options = description.choices.map((c) =>
    h("option", { value: String(c.value), selected: String(c.value) === value }, _(c.title)));
  if (!description.choices.some((c) => String(c.value) === value)) {
    options.push(h("option", { value, selected: true }, format(_("Other value ({value})"), { value })));
  }
  return h("div", { class: "field" },
    h("label", { for: key }, _(description.title)),
    h("select", {
      id: key, "aria-describedby": key + "-hint " + key + "-also",
      onchange: (event) => {
        setPlayerValue(key, event.target.value);
        const choice = description.choices.find((c) => String(c.value) === event.target.value);
        for (const [other, otherValue] of Object.entries((choice && choice.also) || {})) {
          setPlayerValue(other, String(otherValue));
        }
        byId(key + "-also").textContent = alsoText(description, event.target.value);
        updateSaveBar();
      },
    }, options),
    h("p", { class: "hint", id: key + "-hint" }, PLAYER_HINTS[key] ? _(PLAYER_HINTS[key]) : ""),
    h("p", { class: "hint", id: key + "-also" }, alsoText(description, value)));
}

function switchField(description) {
  const key = description.key;
  const off = String(description.off);
  const on = String(description.on);
  return h("div", { class: "switch-row" },
    h("div", { class: "what" },
      h("label", { for: key }, _(description.title)),
      h("div", { class: "hint", id: key + "-hint" }, PLAYER_HINTS[key] ? _(PLAYER_HINTS[key]) : "")),
    h("input", {
      type: "checkbox", role: "switch", class: "switch", id: key, checked: state.draft.player[key] !== off,
      "aria-describedby": key + "-hint",
      onchange: (event) => {
        // Turned back on, a stored value other than "on" (a forced GPU) comes back as it was.
        const before = state.initial.player[key];
        state.draft.player[key] = event.target.checked ? (before !== off ? before : on) : off;
        updateSaveBar();
      },
    }));
}

function rangeField(description) {
  const key = description.key;
  const value = state.draft.player[key];
  const update = (text, from) => {
    state.draft.player[key] = text;
    clearError(key);
    const other = from === "range" ? byId(key) : byId(key + "-range");
    if (other.value !== text && (from === "range" || /^\d+$/.test(text))) other.value = text;
    updateSaveBar();
  };
  return h("div", { class: "field" },
    h("label", { for: key }, _(description.title)),
    h("div", { class: "volume" },
      h("input", {
        type: "range", id: key + "-range", min: String(description.min), max: String(description.max), step: "1",
        value,
        "aria-label": _(description.title), tabindex: "-1",
        oninput: (event) => update(event.target.value, "range"),
      }),
      h("input", {
        type: "number", id: key, min: String(description.min), max: String(description.max), step: "1", value,
        inputmode: "numeric", "aria-describedby": key + "-hint " + key + "-error",
        "aria-invalid": state.errors[key] ? "true" : null,
        oninput: (event) => update(event.target.value, "number"),
      })),
    h("p", { class: "hint", id: key + "-hint" }, PLAYER_HINTS[key] ? _(PLAYER_HINTS[key]) : ""),
    fieldError(key));
}

function playerPanel() {
  if (!state.player.length) {
    return [card(_("Player"), h("p", null, _("The current player has no settings to show here.")))];
  }
  const fields = { choice: choiceField, switch: switchField, range: rangeField };
  return [
    card(_("Player Settings"),
      h("p", { class: "lead" },
        _("The same settings as in the tray menu. The player uses them the next time it opens a window.")),
      state.player.map((description) => fields[description.kind](description))),
  ];
}

// ---------------------------------------------------------------- Plugins

function pluginEntry(plugin) {
  const kinds = { renderer: _("Renderer"), protocol: _("Protocol") };
  const meta = [
    kinds[plugin.type] || null,
    plugin.version ? format(_("version {version}"), { version: plugin.version }) : null,
    plugin.author ? format(_("by {author}"), { author: plugin.author }) : null,
    plugin.default ? _("built in") : _("plugin file"),
  ].filter(Boolean);
  return h("div", { class: "plugin" },
    h("div", { class: "title" }, plugin.title || "?"),
    h("div", { class: "meta" }, meta.join(" · ")),
    plugin.desc ? h("p", null, plugin.desc) : null);
}

// What the program accepts: an http or https address whose last part names the file.
function validPluginUrl(text) {
  let url;
  try {
    url = new URL(text);
  } catch (error) {
    return false;
  }
  const name = text.slice(text.lastIndexOf("/") + 1);
  return (url.protocol === "http:" || url.protocol === "https:") && url.pathname.length > 1 &&
    name !== "" && name !== "." && name !== ".." && !name.includes("\\");
}

async function installPlugin(event) {
  event.preventDefault();
  const url = byId("plugin-url").value.trim();
  const result = byId("install-result");
  result.className = "";
  result.textContent = "";
  if (!validPluginUrl(url)) {
    state.errors["plugin-url"] = () =>
      _("Enter an address that starts with http:// or https:// and ends with the plugin's file name.");
    showError("plugin-url");
    byId("plugin-url").focus();
    return;
  }
  clearError("plugin-url");
  const button = byId("install");
  button.disabled = true;
  try {
    const answer = await post("install-plugin", JSON.stringify({ url, type: byId("plugin-type").value }));
    if (answer.code === 0) {
      result.className = "banner success";
      result.textContent =
        _("Tolvex asked for your approval on the desktop. Once you accept, it downloads the plugin and restarts.");
    } else {
      result.className = "banner error";
      result.textContent = format(_("Not installed: {reason}"), { reason: serverMessage(answer.message) });
    }
  } catch (error) {
    result.className = "banner error";
    result.textContent = error instanceof Restarting
      ? _("Tolvex is restarting…")
      : format(_("Not installed: {reason}"), { reason: describeFailure(error) });
  } finally {
    button.disabled = false;
  }
}

function pluginsPanel() {
  const plugins = state.info.plugins || [];
  return [
    card(_("Installed plugins"),
      plugins.length
        ? plugins.map(pluginEntry)
        : h("p", null, _("No plugin list is available while Tolvex runs without its tray."))),
    card(_("Install a plugin"),
      h("p", { class: "lead" },
        _("Tolvex downloads the file, asks on this computer's desktop before installing it, then restarts to load it. Install plugins only from people you trust: a plugin runs as part of Tolvex.")),
      h("form", { novalidate: true, onsubmit: installPlugin },
        h("div", { class: "field" },
          h("label", { for: "plugin-url" }, _("Plugin address (URL)")),
          h("input", {
            type: "url", id: "plugin-url", autocomplete: "off", spellcheck: "false",
            placeholder: "https://example.org/plugins/my_renderer.so", "aria-describedby": "plugin-url-error",
          }),
          fieldError("plugin-url")),
        h("div", { class: "row" },
          h("div", { class: "field" },
            h("label", { for: "plugin-type" }, _("Kind")),
            h("select", { id: "plugin-type" },
              h("option", { value: "renderer" }, _("Renderer: plays the media")),
              h("option", { value: "protocol" }, _("Protocol: talks to phones")))),
          h("div", { class: "field" },
            h("button", { type: "submit", class: "primary", id: "install" }, _("Install")))),
        h("div", { id: "install-result", role: "status", "aria-live": "polite" }))),
  ];
}

// ---------------------------------------------------------------- Log

async function loadLog() {
  const note = byId("log-note");
  note.textContent = _("Loading…");
  try {
    state.log = (await api("log")).logs || "";
    note.textContent = "";
  } catch (error) {
    note.textContent = error instanceof Restarting
      ? _("Tolvex is restarting…")
      : format(_("Cannot read the log: {reason}"), { reason: describeFailure(error) });
    return;
  }
  const view = byId("log");
  view.textContent = state.log || _("The log is empty.");
  view.scrollTop = view.scrollHeight;
}

async function copyLog() {
  const note = byId("log-note");
  try {
    await navigator.clipboard.writeText(state.log || "");
    note.textContent = _("Copied.");
  } catch (error) {
    // Without clipboard access, select the text so that the person can copy it.
    const range = document.createRange();
    range.selectNodeContents(byId("log"));
    const selection = getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
    note.textContent = _("Press Ctrl+C to copy the selected log.");
  }
}

function logPanel() {
  return [
    card(_("Log"),
      h("p", { class: "lead" }, _("What Tolvex wrote since it started, newest at the bottom.")),
      h("div", { class: "log-actions" },
        h("button", { type: "button", class: "secondary", id: "log-refresh", onclick: loadLog }, _("Refresh")),
        h("button", { type: "button", class: "secondary", id: "log-copy", onclick: copyLog }, _("Copy")),
        h("span", { id: "log-note", class: "hint", role: "status", "aria-live": "polite" })),
      h("pre", { class: "log", id: "log", tabindex: "0", "aria-label": _("Log") },
        state.log === null ? "" : state.log || _("The log is empty."))),
  ];
}

// ---------------------------------------------------------------- Help

function firewallExample() {
  const platform = state.info.platform;
  if (platform === "linux") {
    return h("li", null, _("On Linux with ufw, for example:"),
      h("code", { class: "command" }, "sudo ufw allow 1900/udp"),
      h("code", { class: "command" }, "sudo ufw allow " + port() + "/tcp"));
  }
  if (platform === "darwin") {
    return h("li", null,
      _("On macOS: System Settings, Network, Firewall, Options: allow incoming connections for Tolvex."));
  }
  if (platform === "win32") {
    return h("li", null,
      _("On Windows: Windows Security, Firewall & network protection, Allow an app through firewall: allow Tolvex on private networks."));
  }
  return null;
}

function helpPanel() {
  const stored = state.settings.DLNA_FriendlyName;
  const name = typeof stored === "string" && stored ? stored : "Tolvex";
  return [
    card(_("Cast from a phone"),
      h("ol", { class: "help" },
        h("li", null,
          _("Connect the phone to the same network as this computer: the same Wi-Fi, not a guest network.")),
        h("li", null,
          _("Open an app that can play to DLNA or UPnP receivers, such as a video app with a cast or “play to” button.")),
        h("li", null, format(_("Choose “{name}” as the player."), { name })),
        h("li", null,
          _("Play a video or a song: the player window opens on this computer. Pause, seek and volume work from the phone.")))),
    card(_("When Tolvex does not appear"),
      h("ul", { class: "help" },
        h("li", null,
          _("Check that the phone and this computer are on the same network. Guest networks and “AP isolation” on a router keep devices from seeing each other.")),
        h("li", null, format(
          _("Let Tolvex through the firewall: UDP port 1900 for discovery and TCP port {port} for control."),
          { port: port() })),
        firewallExample(),
        h("li", null,
          _("Look at Network: the interface of the phone's network must be served. A VPN can take the gateway route from it; then turn it on there.")),
        h("li", null,
          _("Close the app on the phone and open it again; many apps search for receivers only when they start.")),
        h("li", null, _("Look at the Log for errors, and copy it when you ask for help.")))),
    card(_("About this page"),
      h("p", null, _("This page opens only on this computer. Saving restarts Tolvex; whatever is playing stops."))),
  ];
}

// ---------------------------------------------------------------- saving

// The keys that saving changes: [key, value], or [key] to remove it.
function changes() {
  const { initial, draft } = state;
  if (!initial) return [];
  const out = [];
  if (draft.name !== initial.name) {
    const name = draft.name.trim();
    // An empty name removes the key: the program then uses its default name again.
    out.push(name ? ["DLNA_FriendlyName", name] : ["DLNA_FriendlyName"]);
  }
  if (!sameList(draft.additional, initial.additional)) out.push(["Additional_Interfaces", draft.additional]);
  if (!sameList(draft.blocked, initial.blocked)) out.push(["Blocked_Interfaces", draft.blocked]);
  // A stored value the program cannot read is written over with what the page shows.
  const storedAccess = state.settings.Cast_Access;
  if (draft.castAccess !== initial.castAccess || (storedAccess !== undefined && storedAccess !== draft.castAccess)) {
    out.push(["Cast_Access", draft.castAccess]);
  }
  const allowed = addressLines(draft.castAllowed);
  const storedAllowed = state.settings.Cast_Allowed;
  const readable = storedAllowed === undefined || (Array.isArray(storedAllowed) &&
    sameList(stringList(storedAllowed), storedAllowed));
  if (!sameList(allowed, addressLines(initial.castAllowed)) || !readable) out.push(["Cast_Allowed", allowed]);
  for (const description of state.player) {
    const key = description.key;
    if (draft.player[key] !== initial.player[key]) out.push([key, Number(draft.player[key])]);
  }
  return out;
}

function validate() {
  const errors = {};
  const name = state.draft.name.trim();
  if ([...name].length > NAME_MAX) {
    errors.name = () => format(_("The name is too long: use at most {max} characters."), { max: NAME_MAX });
  } else if (/[\u0000-\u001f\u007f]/.test(name)) {
    errors.name = () => _("The name cannot contain control characters such as line breaks or tabs.");
  }
  const wrong = addressLines(state.draft.castAllowed).filter((line) => !validAddress(line));
  if (wrong.length) {
    errors["cast-allowed"] = () => format(_("Not an IPv4 or IPv6 address: {addresses}"), { addresses: wrong.join(", ") });
  }
  for (const description of state.player.filter((d) => d.kind === "range")) {
    const text = state.draft.player[description.key].trim();
    const value = Number(text);
    if (!/^\d+$/.test(text) || value < description.min || value > description.max) {
      errors[description.key] = () =>
        format(_("Enter a whole number from {min} to {max}."), { min: description.min, max: description.max });
    }
  }
  return errors;
}

function fieldTitle(id) {
  if (id === "name") return _("Friendly name");
  if (id === "cast-allowed") return _("Addresses that may always cast");
  const description = state.player.find((d) => d.key === id);
  return description ? _(description.title) : id;
}

async function save() {
  if (state.busy) return;
  for (const id of Object.keys(state.errors)) clearError(id);
  state.errors = validate();
  const invalid = Object.keys(state.errors);
  if (invalid.length) {
    invalid.forEach(showError);
    setBanner("error", () => _("Nothing was saved. Please correct these values:"), {
      items: invalid.map((id) => ({ field: id, text: () => fieldTitle(id) + ": " + state.errors[id]() })),
    });
    focusField(invalid[0]);
    return;
  }
  const edits = changes();
  if (!edits.length) {
    byId("save-note").textContent = _("There are no changes to save.");
    return;
  }
  const settings = structuredClone(state.settings);
  for (const [key, ...value] of edits) {
    if (value.length) settings[key] = value[0];
    else delete settings[key];
  }
  state.busy = true;
  updateSaveBar();
  setBanner("info", () => _("Saving. Tolvex restarts to use the new settings…"));
  try {
    const answer = await post("save-launch-param", JSON.stringify(settings));
    if (answer.code !== 0) {
      state.busy = false;
      setBanner("error", () => format(_("Nothing was saved: {reason}"), { reason: serverMessage(answer.message) }));
      updateSaveBar();
      return;
    }
  } catch (error) {
    // The program restarts before it answers, so a dropped connection is the usual outcome.
  }
  await comeBack(() => _("Saved. Tolvex has restarted with the new settings."));
}

function updateSaveBar() {
  const bar = byId("savebar");
  const dirty = changes().length > 0;
  bar.hidden = !state.initial || !(EDITING.has(state.section) || dirty);
  const button = byId("save");
  button.textContent = _("Save");
  button.disabled = state.busy;
  let note = dirty ? _("You have unsaved changes. Saving restarts Tolvex.") : _("Saving restarts Tolvex.");
  if (state.busy) note = "";
  byId("save-note").textContent = note;
}

// ---------------------------------------------------------------- layout

function show(id, focusTab) {
  state.section = id;
  for (const section of SECTIONS) {
    const selected = section.id === id;
    const tab = byId("tab-" + section.id);
    tab.setAttribute("aria-selected", String(selected));
    tab.tabIndex = selected ? 0 : -1;
    byId("panel-" + section.id).hidden = !selected;
    if (selected && focusTab) tab.focus();
  }
  const page = SECTIONS.find((s) => s.id === id).page;
  history.replaceState(null, "", "?page=" + page);
  updateSaveBar();
  if (id === "log" && state.log === null && state.initial) loadLog();
}

function onTabKey(event) {
  const index = SECTIONS.findIndex((s) => s.id === state.section);
  const moves = { ArrowRight: index + 1, ArrowLeft: index - 1, Home: 0, End: SECTIONS.length - 1 };
  if (!(event.key in moves)) return;
  event.preventDefault();
  const next = (moves[event.key] + SECTIONS.length) % SECTIONS.length;
  show(SECTIONS[next].id, true);
}

function renderChrome() {
  document.title = "Tolvex · " + _("Settings");
  byId("subtitle").textContent = _("Settings");
  byId("language-label").textContent = _("Language");
  const select = byId("language");
  select.replaceChildren(...Object.entries(state.languages).map(([locale, name]) =>
    h("option", { value: locale, selected: locale === language(), lang: locale.replace("_", "-") }, name)));
  byId("tabs").setAttribute("aria-label", _("Sections"));
  byId("tabs").replaceChildren(...SECTIONS.map((section) =>
    h("button", {
      type: "button", role: "tab", id: "tab-" + section.id, "aria-controls": "panel-" + section.id,
      onclick: () => show(section.id), onkeydown: onTabKey,
    }, _(section.title))));
  renderBanner();
}

function render() {
  const builders = {
    receiver: receiverPanel, network: networkPanel, player: playerPanel,
    plugins: pluginsPanel, log: logPanel, help: helpPanel,
  };
  byId("panels").replaceChildren(...SECTIONS.map((section) =>
    h("div", { role: "tabpanel", id: "panel-" + section.id, "aria-labelledby": "tab-" + section.id },
      state.initial ? builders[section.id]() : null)));
  show(state.section);
}

async function changeLanguage(locale) {
  try {
    await use(locale);
  } catch (error) {
    setBanner("error", () => format(_("Cannot load the language: {reason}"), { reason: describeFailure(error) }));
    return;
  }
  try {
    localStorage.setItem(LANGUAGE_KEY, locale);
  } catch (error) {
    // A browser that keeps nothing asks again next time.
  }
  renderChrome();
  render();
  byId("language").focus();
}

async function start() {
  state.languages = await available();
  let saved = null;
  try {
    saved = localStorage.getItem(LANGUAGE_KEY);
  } catch (error) {
    saved = null;
  }
  const locale = saved && saved in state.languages
    ? saved
    : choose(navigator.languages || [navigator.language], state.languages);
  try {
    await use(locale);
  } catch (error) {
    await use("en");
  }
  const page = Number(new URLSearchParams(location.search).get("page"));
  state.section = (SECTIONS.find((s) => s.page === page) || SECTIONS[0]).id;
  byId("language").addEventListener("change", (event) => changeLanguage(event.target.value));
  byId("save").addEventListener("click", save);
  window.addEventListener("beforeunload", (event) => {
    if (!state.busy && changes().length) event.preventDefault();
  });
  renderChrome();
  render();
  await refresh();
}

start();
