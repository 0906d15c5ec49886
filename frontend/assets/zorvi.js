// The front end's client of the native side: commands and events over the shell's command
// channel. Loaded before the page's own scripts; everything is on window.zorvi.
(function () {
  "use strict";
  var internals = window.__ZORVI_INTERNALS__;

  function unavailable() {
    return Promise.reject("the command channel is not available");
  }

  // invoke(name, args) calls a command with a JSON object of arguments and resolves to its JSON
  // answer; a failure rejects with the command's message. invoke(name, bytes, { headers }) sends
  // an ArrayBuffer or typed array as the raw body, with those headers; a raw-byte answer
  // resolves to an ArrayBuffer.
  function invoke(name, args, options) {
    if (!internals) return unavailable();
    return internals.invoke(name, args === undefined ? {} : args, options || {});
  }

  function unlisten(event, id) {
    if (internals) internals.removeListener(id);
    return invoke("plugin:event|unlisten", { event: event, eventId: id });
  }

  // Calls handler({ event, id, payload }) for every event of that name sent to this window
  // (or to every window); resolves to a function that stops listening.
  function listen(event, handler) {
    if (!internals) return unavailable();
    return invoke("plugin:event|listen", { event: event }).then(function (id) {
      internals.addListener(id, handler);
      return function () {
        return unlisten(event, id);
      };
    });
  }

  function once(event, handler) {
    var stop = null;
    var fired = false;
    return listen(event, function (e) {
      if (fired) return;
      fired = true;
      if (stop) stop();
      handler(e);
    }).then(function (s) {
      stop = s;
      if (fired) s();
      return s;
    });
  }

  function emit(event, payload) {
    return invoke("plugin:event|emit", { event: event, payload: payload === undefined ? null : payload });
  }

  function emitTo(target, event, payload) {
    return invoke("plugin:event|emit_to", { target: target, event: event, payload: payload === undefined ? null : payload });
  }

  window.zorvi = Object.freeze({
    invoke: invoke,
    listen: listen,
    once: once,
    emit: emit,
    emitTo: emitTo,
    windowLabel: internals ? internals.windowLabel : null,
  });
})();
