/*
 * Builds the JavaScript that links a page to the command channel. The bootstrap script defines one
 * frozen object on window, through which the page sends commands and registers listeners; the
 * event delivery text calls dispatchEvent on that same object, so the bootstrap must have run
 * first for an event to arrive. The key, the label and the event name are written as JSON
 * literals, so a quote inside them cannot end the string early.
 */
#include "platform/desktop/page_bridge.h"

#include "base/json.h"
#include "base/strcat.h"
#include "platform/desktop/ipc_message.h"

namespace zorvi::platform::desktop {

namespace {

// JSON text is a JavaScript expression; U+2028 and U+2029 are escaped as well so that engines
// older than ES2019 read it too.
std::string js_text(std::string_view text) {
  // The search goes by bytes: each of the two characters takes three in UTF-8, so i += 2 and the
  // loop's own step pass over it. In JSON such characters can stand only inside strings, where the
  // escape means the same. Near the end compare() sees fewer than three bytes and simply finds no
  // match.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 3, "\xE2\x80\xA8") == 0) {
      out += "\\u2028";
      i += 2;
    } else if (text.compare(i, 3, "\xE2\x80\xA9") == 0) {
      out += "\\u2029";
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string js_value(const OrderedJson& value) { return js_text(base::to_compact(value)); }

// Events for a listener id the page has not seen yet (its listen reply may still be on the way)
// wait in a small buffer instead of being lost.
constexpr std::string_view kBootstrapBody = R"JS(
  const ipc = 'zorvi-ipc://localhost/';
  const encoder = new TextEncoder();
  const handlers = new Map();
  const early = new Map();
  const kEarlyLimit = 64;
  let earlyCount = 0;
  function toBytes(body) {
    if (body instanceof ArrayBuffer) return body;
    if (ArrayBuffer.isView(body)) return body.buffer.slice(body.byteOffset, body.byteOffset + body.byteLength);
    if (Array.isArray(body)) return new Uint8Array(body).buffer;
    return null;
  }
  async function invoke(cmd, args = {}, options = {}) {
    const headers = Object.assign({}, options.headers || {});
    headers[KEY_HEADER] = KEY;
    const raw = toBytes(args);
    let body;
    if (raw !== null) {
      headers['Content-Type'] = 'application/octet-stream';
      body = raw;
    } else {
      headers['Content-Type'] = 'application/json';
      body = encoder.encode(JSON.stringify(args === undefined ? {} : args));
    }
    headers[LENGTH_HEADER] = String(body.byteLength);
    const response = await fetch(ipc + encodeURIComponent(cmd), { method: 'POST', headers, body });
    const type = response.headers.get('Content-Type') || '';
    const value = type.startsWith('application/octet-stream') ? await response.arrayBuffer() : await response.json();
    if (!response.ok) throw value;
    return value;
  }
  function addListener(id, handler) {
    handlers.set(id, handler);
    const waiting = early.get(id);
    if (waiting) {
      early.delete(id);
      earlyCount -= waiting.length;
      for (const event of waiting) handler(event);
    }
  }
  function removeListener(id) {
    handlers.delete(id);
  }
  function dispatchEvent(name, payload, ids) {
    for (const id of ids) {
      const event = { event: name, id, payload };
      const handler = handlers.get(id);
      if (handler) {
        try { handler(event); } catch (e) { console.error(e); }
      } else if (earlyCount < kEarlyLimit) {
        if (!early.has(id)) early.set(id, []);
        early.get(id).push(event);
        earlyCount += 1;
      }
    }
  }
  Object.defineProperty(window, NAME, {
    value: Object.freeze({ invoke, addListener, removeListener, dispatchEvent, windowLabel: LABEL }),
    writable: false,
    configurable: false,
  });
)JS";

}  // namespace

// The constants must come before kBootstrapBody, which uses them by name, and the enclosing
// function keeps them, the key included, out of the page's global scope. The object is defined as
// neither writable nor configurable, so running the script twice in one window throws. Early
// events are limited to 64 over all listener ids together, and further ones are dropped until
// addListener collects some.
std::string bootstrap_script(std::string_view invoke_key, std::string_view window_label) {
  return base::cat("(function () {\n  'use strict';\n  const KEY = ", js_value(OrderedJson(std::string(invoke_key))),
                   ";\n  const KEY_HEADER = ", js_value(OrderedJson(std::string(kInvokeKeyHeader))),
                   ";\n  const LENGTH_HEADER = ", js_value(OrderedJson(std::string(kBodyLengthHeader))),
                   ";\n  const LABEL = ", js_value(OrderedJson(std::string(window_label))),
                   ";\n  const NAME = ", js_value(OrderedJson(std::string(kPageInternals))), ";", kBootstrapBody, "})();\n");
}

std::string event_delivery_body(std::string_view name, std::string_view payload_json) {
  // The guard makes this a no-op in a page without the bridge object. The payload goes in as an
  // expression, so it must already be JSON text; an empty one would break the syntax. Name "saved"
  // with payload {"n":1} gives dispatchEvent("saved",{"n":1},JSON.parse(...)). kDeliveryIds is
  // inserted unquoted, so it has to be an expression that yields the ids as JSON text where this
  // body runs.
  return base::cat("window.", kPageInternals, " && window.", kPageInternals, ".dispatchEvent(",
                   js_value(OrderedJson(std::string(name))), ",", js_text(payload_json), ",JSON.parse(", kDeliveryIds, "));");
}

}  // namespace zorvi::platform::desktop
