"use strict";

// Each setting is edited as the JSON text of its value, so lists and numbers keep their kind.
const rows = document.getElementById("rows");
const statusLine = document.getElementById("status");

function showStatus(text, isError) {
  statusLine.textContent = text;
  statusLine.className = isError ? "error" : "";
}

async function getJson(query) {
  const answer = await fetch("/api?query=" + query);
  if (!answer.ok) throw new Error(answer.status + " " + answer.statusText);
  return answer.json();
}

function addRow(key, value) {
  const row = document.createElement("tr");
  const name = document.createElement("td");
  name.textContent = key;
  const cell = document.createElement("td");
  const input = document.createElement("input");
  input.name = key;
  input.value = JSON.stringify(value);
  cell.appendChild(input);
  row.append(name, cell);
  rows.appendChild(row);
}

async function load() {
  try {
    const [settings, info] = await Promise.all([getJson("launch-param"), getJson("plugin-info")]);
    document.getElementById("about").textContent = "Version " + info.version + " on " + info.platform;
    rows.replaceChildren();
    for (const key of Object.keys(settings)) addRow(key, settings[key]);
  } catch (error) {
    showStatus("Cannot read the settings: " + error.message, true);
  }
}

function collect() {
  const settings = {};
  let valid = true;
  for (const input of rows.querySelectorAll("input")) {
    try {
      settings[input.name] = JSON.parse(input.value);
      input.classList.remove("invalid");
    } catch (error) {
      input.classList.add("invalid");
      valid = false;
    }
  }
  return valid ? settings : null;
}

document.getElementById("settings").addEventListener("submit", async (event) => {
  event.preventDefault();
  const settings = collect();
  if (!settings) return showStatus("Some values are not valid JSON.", true);
  showStatus("Saving; Tolvex restarts…", false);
  try {
    const answer = await fetch("/", {
      method: "POST",
      body: new URLSearchParams({"save-launch-param": JSON.stringify(settings)}),
    });
    const result = await answer.json();
    if (result.code !== 0) return showStatus(result.message, true);
  } catch (error) {
    // The restart replaces the program before it can answer.
  }
  setTimeout(load, 3000);
});

load();
