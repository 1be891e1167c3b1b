// The page's translations: the same catalogues as the tray, built from po/ into one JSON file
// per language beside this script. The English text is the key; a missing one shows as English.

let messages = {};
let current = "en";

export function _(text) {
  return Object.prototype.hasOwnProperty.call(messages, text) && messages[text] ? messages[text] : text;
}

// Marks a text for extraction where it is defined; it is translated with _() where shown.
export function N_(text) {
  return text;
}

// Fills "{name}" places; the translation may move them.
export function format(text, values) {
  return text.replace(/\{(\w+)\}/g, (whole, name) => (name in values ? String(values[name]) : whole));
}

export function language() {
  return current;
}

// Locale names as the catalogues use them (zh_CN), with their own names; English is built in.
export async function available() {
  const languages = { en: "English" };
  try {
    const answer = await fetch("/assets/i18n/index.json");
    if (answer.ok) Object.assign(languages, await answer.json());
  } catch (error) {
    // Without the index the page stays in English.
  }
  return languages;
}

// The first of the browser's languages that has a catalogue: the exact locale, else the
// same language in another region ("zh-TW" finds zh_CN); English otherwise.
export function choose(preferred, languages) {
  const names = Object.keys(languages);
  for (const wanted of preferred) {
    const locale = wanted.replace("-", "_");
    const exact = names.find((name) => name.toLowerCase() === locale.toLowerCase());
    if (exact) return exact;
    const base = locale.split("_")[0].toLowerCase();
    const sameLanguage = names.find((name) => name.split("_")[0].toLowerCase() === base);
    if (sameLanguage) return sameLanguage;
  }
  return "en";
}

export async function use(locale) {
  let next = {};
  if (locale !== "en") {
    const answer = await fetch("/assets/i18n/" + encodeURIComponent(locale) + ".json");
    if (!answer.ok) throw new Error(answer.status + " " + answer.statusText);
    next = (await answer.json()).messages || {};
  }
  messages = next;
  current = locale;
  document.documentElement.lang = locale.replace("_", "-");
}
