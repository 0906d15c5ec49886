// Placeholder until the front end's client library arrives: shows the version on the main page
// and hands launcher prompts to the shell, when a client is present.
(function () {
  "use strict";
  var client = window.zorvi;
  var invoke = client && typeof client.invoke === "function" ? client.invoke.bind(client) : null;

  var version = document.getElementById("version");
  if (version && invoke) {
    invoke("get_platform_info").then(function (info) {
      if (info && info.app_version) version.textContent = "Version " + info.app_version;
    }, function () {});
  }

  var launcher = document.getElementById("launcher");
  if (launcher) {
    launcher.addEventListener("submit", function (event) {
      event.preventDefault();
      var input = document.getElementById("prompt");
      var prompt = input ? input.value.trim() : "";
      if (!prompt || !invoke) return;
      invoke("launcher_submit", { prompt: prompt }).then(function () { input.value = ""; }, function () {});
    });
  }
})();
