/*
 * Holds two scripts that route page actions to native commands through the window's internals
 * object. One listens for link clicks; the other replaces the built-in alert and confirm
 * functions.
 */
#include "shell/page_scripts.h"

namespace zorvi::shell {

// The flag on window keeps a second run from adding a second listener. Listening in the bubbling
// phase lets page handlers act first, and a click they already cancelled is ignored. The composed
// path finds an anchor even when the click lands on a nested element or inside an open shadow
// root. A plain click on a mailto: link is left alone, but the same link with target "_blank" goes
// to the opener.
const std::string_view kLinkClickInterceptionScript = R"js((function () {
  if (window.__ZORVI_LINK_CLICKS__) return;
  Object.defineProperty(window, "__ZORVI_LINK_CLICKS__", { value: true });
  var external = { "http:": true, "https:": true, "mailto:": true, "tel:": true };
  // HTML anchors give their resolved address; SVG ones an animated string to resolve here.
  function address(anchor) {
    var href = anchor.href;
    if (typeof href === "string") return href;
    return href && typeof href.baseVal === "string" ? href.baseVal : "";
  }
  window.addEventListener("click", function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    var path = typeof event.composedPath === "function" ? event.composedPath() : [];
    var anchor = null;
    for (var i = 0; i < path.length; i++) {
      var el = path[i];
      if (el && el.nodeType === 1 && String(el.nodeName).toUpperCase() === "A") { anchor = el; break; }
    }
    if (!anchor) return;
    var href = address(anchor);
    if (!href) return;
    if (anchor.getAttribute("target") !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    var url;
    try { url = new URL(href, document.baseURI); } catch (e) { return; }
    if (!external[url.protocol]) return;
    event.preventDefault();
    var internals = window.__ZORVI_INTERNALS__;
    if (internals && typeof internals.invoke === "function") {
      internals.invoke("plugin:opener|open_url", { url: url.href }).catch(function () {});
    }
  });
})();
)js";

// A missing or undefined argument becomes an empty message, while null becomes the text "null".
// Only an answer of exactly true confirms. Page code must await confirm(), because the Promise
// itself is truthy whatever the user picks.
const std::string_view kAlertConfirmScript = R"js((function () {
  function invoke(name, args) {
    var internals = window.__ZORVI_INTERNALS__;
    if (!internals || typeof internals.invoke !== "function") return Promise.reject(new Error("no command channel"));
    return internals.invoke(name, args);
  }
  function text(args) {
    return args.length === 0 || args[0] === undefined ? "" : String(args[0]);
  }
  window.alert = function () {
    invoke("plugin:dialog|message", { message: text(arguments), kind: "info" }).catch(function () {});
  };
  // A dialog that cannot be shown counts as cancelled.
  window.confirm = function () {
    return invoke("plugin:dialog|message", { message: text(arguments), kind: "info", buttons: "OkCancel" }).then(
      function (answer) { return answer === true; },
      function () { return false; });
  };
})();
)js";

}  // namespace zorvi::shell
