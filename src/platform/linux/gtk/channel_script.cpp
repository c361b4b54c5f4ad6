/*
 * Holds two JavaScript sources for a WebKit page. kChannelScript installs a frozen, non-enumerable
 * global channel object. Its invoke posts a JSON command to a named WebKit message handler and
 * resolves with the answer's value or rejects with its error, and its listen registers callbacks
 * per event name. kDeliverEventBody calls the hidden __deliver using the variables event and
 * payload, which the code that runs it must define.
 */
#include "platform/linux/gtk/channel_script.hpp"

namespace vm::platform::gtk {

// Does nothing when the message handler is missing or a channel is already installed, so a second
// injection keeps the first channel and its listeners.
const std::string_view kChannelScript = R"js((() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.velmora;
  if (!handler || window.__VELMORA__) return;
  const post = handler.postMessage.bind(handler);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const listeners = new Map();

  function invoke(cmd, args) {
    let message;
    try {
      message = stringify({ cmd: String(cmd), args: args === undefined || args === null ? {} : args });
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return post(message).then((text) => {
      const answer = parse(text);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  }

  function listen(event, cb) {
    const name = String(event);
    let set = listeners.get(name);
    if (!set) {
      set = new Set();
      listeners.set(name, set);
    }
    set.add(cb);
    return () => {
      set.delete(cb);
    };
  }

  function deliver(event, payloadText) {
    const set = listeners.get(event);
    if (!set || set.size === 0) return;
    const payload = parse(payloadText);
    for (const cb of Array.from(set)) {
      try {
        cb(payload);
      } catch (e) {
        console.error(e);
      }
    }
  }

  const channel = { invoke, listen };
  Object.defineProperty(channel, "__deliver", { value: deliver });
  Object.freeze(channel);
  Object.defineProperty(window, "__VELMORA__", { value: channel, enumerable: false });
})();
)js";

// payload must be JSON text, since deliver parses it; it is parsed only when the event has at
// least one listener.
const std::string_view kDeliverEventBody = R"js(const channel = window.__VELMORA__;
if (channel && channel.__deliver) channel.__deliver(event, payload);
)js";

}  // namespace vm::platform::gtk
