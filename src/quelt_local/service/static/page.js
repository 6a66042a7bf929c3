// The service page: sends a pasted graph (or asks for a served one) and shows its
// picture, explanation and first rows. Every text from the service is put into the
// page as text, never as markup; the picture is parsed as SVG and only drawing
// elements are kept. The token, when the service asks for one, lives in this
// script only and goes out as the Authorization header, in UTF-8 as the module sends it.
"use strict";

(() => {
  const $ = (id) => document.getElementById(id);
  let token = null;
  let shownId = null;

  // Elements of a Graphviz picture (and of the one quelt_local lays out); anything else is dropped.
  const DRAWING = new Set([
    "svg", "g", "title", "desc", "defs", "marker", "path", "polygon", "polyline", "ellipse",
    "circle", "rect", "line", "text", "tspan", "a",
  ]);

  function status(text) {
    $("status").textContent = text;
  }

  function askForToken(why) {
    $("token-form").hidden = false;
    status(why);
    $("token").focus();
  }

  // A header value is bytes: each byte of the UTF-8 text becomes one character below 256,
  // which the browser sends as that byte.
  function utf8Bytes(text) {
    return Array.from(new TextEncoder().encode(text), (byte) => String.fromCharCode(byte)).join("");
  }

  async function call(method, path, body) {
    const headers = {};
    if (token !== null) headers.Authorization = utf8Bytes("Bearer " + token);
    const init = { method, headers, credentials: "omit", cache: "no-store" };
    if (body !== undefined) {
      headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    const response = await fetch(path, init);
    const kind = response.headers.get("Content-Type") || "";
    const data = kind.startsWith("application/json") ? await response.json() : await response.blob();
    if (response.status === 401) {
      askForToken(token === null ? "This service asks for a token." : "The service refused this token.");
    }
    if (!response.ok) {
      const error = new Error((data && data.error) || `the service answered ${response.status}`);
      error.node = data && data.node;
      throw error;
    }
    return data;
  }

  function cleanSvg(text) {
    const parsed = new DOMParser().parseFromString(text, "image/svg+xml");
    const svg = parsed.documentElement;
    if (svg.localName !== "svg" || parsed.getElementsByTagName("parsererror").length) {
      throw new Error("the picture is not SVG");
    }
    for (const element of [svg, ...svg.querySelectorAll("*")]) {
      if (!DRAWING.has(element.localName)) {
        element.remove();
        continue;
      }
      for (const attribute of [...element.attributes]) {
        const name = attribute.name.toLowerCase();
        const link = name === "href" || name.endsWith(":href");
        if (name.startsWith("on") || name === "style" || (link && !attribute.value.startsWith("#"))) {
          element.removeAttribute(attribute.name);
        }
      }
    }
    return document.importNode(svg, true);
  }

  function cell(row, text, className) {
    const td = row.insertCell();
    td.textContent = text;
    if (className) td.className = className;
  }

  function showRows(result) {
    const head = $("rows").tHead;
    const body = $("rows").tBodies[0];
    head.replaceChildren();
    body.replaceChildren();
    if (!result) {
      $("rows-note").textContent = "No rows: the graph could not be computed.";
      return;
    }
    const header = head.insertRow();
    result.columns.forEach((name, i) => {
      const th = document.createElement("th");
      th.textContent = name + " ";
      const type = document.createElement("small");
      type.textContent = result.types[i];
      th.append(type);
      header.append(th);
    });
    const numeric = result.types.map((t) => /^(U?Int|Float|Decimal)/.test(t));
    const float = result.types.map((t) => t.startsWith("Float"));
    for (const values of result.rows) {
      const row = body.insertRow();
      values.forEach((value, i) => {
        if (value === null) cell(row, "null", "null");
        else if (float[i] && Number.isInteger(value)) cell(row, value.toFixed(1), "number");
        else cell(row, String(value), numeric[i] ? "number" : "");
      });
    }
    const shown = result.rows.length;
    $("rows-note").textContent =
      `${result.total.toLocaleString("en")} rows` +
      (shown < result.total ? `; the first ${shown} are shown` : "");
  }

  // The page shows one graph or none: what a failed request leaves is nothing.
  function clearOutput() {
    shownId = null;
    $("output").hidden = true;
    $("title").textContent = "";
    $("error").hidden = true;
    $("error").textContent = "";
    $("picture").replaceChildren();
    $("picture-note").textContent = "";
    $("save-svg").hidden = true;
    $("explain").textContent = "";
    $("rows").tHead.replaceChildren();
    $("rows").tBodies[0].replaceChildren();
    $("rows-note").textContent = "";
  }

  function show(answer) {
    const picture = answer.picture;
    shownId = answer.id;
    $("output").hidden = false;
    $("title").textContent = `${picture.short} (${picture.nodes} node${picture.nodes === 1 ? "" : "s"})`;
    $("title").title = picture.target;
    $("error").hidden = answer.error === null;
    $("error").textContent = answer.error || "";
    const notes = [picture.drawn_by === "graphviz" ? "Drawn by Graphviz." : "Drawn without Graphviz."];
    if (picture.note) notes.push(picture.note);
    $("picture-note").textContent = notes.join(" ");
    $("save-svg").hidden = shownId === null;
    showPicture(picture, false);
    showRows(answer.result);
  }

  // Each builder call (a breakdown, a partition) is one box; a click on one, or the button,
  // shows every call with its nodes inside, and a click on a call's cluster shows the boxes again.
  function showPicture(picture, expanded) {
    const expandable = picture.explain_expanded != null;
    const svg = expanded ? picture.svg_expanded : picture.svg;
    const box = $("picture");
    box.replaceChildren();
    if (svg !== null) box.append(cleanSvg(svg));
    $("explain").textContent = expanded ? picture.explain_expanded : picture.explain;
    const toggle = $("expand-calls");
    toggle.hidden = !expandable;
    toggle.textContent = expanded ? "Show each call as one box" : "Show the nodes inside each call";
    toggle.onclick = () => showPicture(picture, !expanded);
    if (!expandable) return;
    for (const call of box.querySelectorAll("g.step")) {
      call.addEventListener("click", () => showPicture(picture, !expanded));
    }
  }

  function failed(error) {
    status(error.node ? `${error.message} (node ${error.node})` : error.message);
  }

  async function submit(event) {
    event.preventDefault();
    const target = $("target").value.trim();
    clearOutput();
    status("Computing…");
    $("show").disabled = true;
    try {
      show(await call("POST", "graphs", { graph: $("graph").value, target_node_name: target || null }));
      status("Shown.");
      await loadRecent();
    } catch (error) {
      failed(error);
    } finally {
      $("show").disabled = false;
    }
  }

  async function open(id) {
    clearOutput();
    status("Loading…");
    try {
      const answer = await call("GET", `graphs/${encodeURIComponent(id)}`);
      // The text box holds the graph shown, so that Show computes it again.
      $("graph").value = JSON.stringify(answer.graph.graph_nodes);
      $("target").value = answer.graph.target_node_name;
      show(answer);
      status("Shown.");
    } catch (error) {
      failed(error);
    }
  }

  async function loadRecent() {
    const listing = await call("GET", "graphs");
    const list = $("recent");
    list.replaceChildren();
    for (const entry of listing.calculations) {
      const item = document.createElement("li");
      const button = document.createElement("button");
      button.type = "button";
      button.textContent = entry.short;
      button.title = entry.target;
      button.addEventListener("click", () => open(entry.id));
      const meta = document.createElement("span");
      meta.className = "meta";
      const when = new Date(entry.served_at * 1000).toLocaleTimeString("en-GB");
      meta.textContent = ` ${entry.nodes} nodes, ${entry.rows.toLocaleString("en")} rows, ${when}`;
      item.append(button, meta);
      list.append(item);
    }
    $("recent-note").textContent = listing.calculations.length
      ? `The last ${listing.kept} computed graphs are kept.`
      : "None yet: the graphs this service computes appear here.";
  }

  // The calculations queued and running, asked for again every second while the page is shown.
  const RUNNING_EVERY_MS = 1000;
  let runningTimer = null;

  function progressText(progress) {
    if (!progress) return "";
    const parts = [];
    if (progress.fraction !== null) parts.push(`${(progress.fraction * 100).toFixed(1)} %`);
    if (progress.steps !== null) {
      parts.push(`${progress.steps}${progress.total_steps ? "/" + progress.total_steps : ""} steps`);
    }
    if (progress.rows !== null) parts.push(`${progress.rows.toLocaleString("en")} rows`);
    return parts.join(", ");
  }

  async function cancel(id, button) {
    button.disabled = true;
    try {
      await call("DELETE", `calculations/${encodeURIComponent(id)}`);
      status("Cancelled.");
    } catch (error) {
      failed(error);
    }
    await loadRunning().catch(() => {});
  }

  async function loadRunning() {
    const listing = await call("GET", "calculations");
    const list = $("running");
    list.replaceChildren();
    for (const entry of listing.calculations) {
      const item = document.createElement("li");
      item.dataset.id = entry.id;
      const what = entry.kind === "calculate" ? "calculation" : entry.kind === "page" ? "pasted graph" : "picture";
      const label = document.createElement("span");
      label.textContent = `${what}, ${entry.state}, ${entry.elapsed.toFixed(1)} s`;
      item.append(label);
      const fraction = entry.progress && entry.progress.fraction;
      if (fraction !== null && fraction !== undefined) {
        const bar = document.createElement("progress");
        bar.max = 1;
        bar.value = fraction;
        item.append(bar);
      }
      const figures = document.createElement("span");
      figures.className = "progress";
      figures.textContent = progressText(entry.progress);
      const button = document.createElement("button");
      button.type = "button";
      button.className = "cancel";
      button.textContent = "Cancel";
      button.addEventListener("click", () => cancel(entry.id, button));
      item.append(figures, button);
      list.append(item);
    }
    $("running-note").textContent = listing.calculations.length ? "" : "None running.";
  }

  function watchRunning() {
    clearTimeout(runningTimer);
    const again = () => {
      runningTimer = setTimeout(watchRunning, RUNNING_EVERY_MS);
    };
    if (document.hidden) {
      again();
      return;
    }
    loadRunning().then(again, () => {
      if ($("token-form").hidden) again(); // a refused token: asked again when a new one is given
    });
  }

  async function saveSvg() {
    try {
      const picture = await call("GET", `graphs/${encodeURIComponent(shownId)}.svg`);
      const url = URL.createObjectURL(picture);
      const link = document.createElement("a");
      link.href = url;
      link.download = "graph.svg";
      link.click();
      setTimeout(() => URL.revokeObjectURL(url), 10000);
    } catch (error) {
      failed(error);
    }
  }

  async function start() {
    try {
      await loadRecent();
      status("Ready.");
      watchRunning();
    } catch (error) {
      if ($("token-form").hidden) failed(error);
    }
  }

  $("token-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const given = $("token").value.trim().replace(/^bearer\s+/i, "");
    token = given || null;
    $("token-form").hidden = true;
    start();
  });
  $("graph-form").addEventListener("submit", submit);
  $("refresh").addEventListener("click", () => loadRecent().catch(failed));
  $("save-svg").addEventListener("click", saveSvg);
  start();
})();
