// The shell's script bridge as the page tests see it, injected before the page's own scripts.
//
// Pages use `window.__MUREL__.invoke(command, args)` (a promise of the answer, rejected with the
// error text) and `window.__MUREL__.listen(event, handler)` (handler gets { event, payload }).
//
// Tests drive it through `window.__MUREL_MOCK__`:
//   calls                      every invocation so far: { command, args } (args deep-copied)
//   answer(command, outcome)   sets how a command answers from now on; an outcome is
//                              { value } (fulfil), { error: "text" } (reject), { hold: true } (stay
//                              pending until settle), or an array of outcomes used in turn, the last
//                              one repeating
//   pending                    held invocations: { id, command, args }
//   settle(id, outcome)        fulfils or rejects a held invocation with { value } or { error }
//   emit(event, payload)       delivers an event to every listener, synchronously
//   listenerCount(event)       how many handlers listen to an event
//   violations                 security-policy violations seen by the page (directive, blocked URI)
//   errors                     unhandled promise rejections seen by the page
// A command with no answer set is rejected with "no answer for <command> in this test".
(function (config) {
  'use strict';
  const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
  const answers = new Map(Object.entries((config && config.answers) || {}));
  const listeners = new Map();
  const calls = [];
  const pending = [];
  const violations = [];
  const errors = [];
  let nextId = 1;

  document.addEventListener('securitypolicyviolation', (e) => {
    violations.push({ directive: e.violatedDirective, blocked: e.blockedURI, sample: e.sample });
  });
  window.addEventListener('unhandledrejection', (e) => {
    errors.push(String(e.reason && e.reason.message ? e.reason.message : e.reason));
  });

  function nextOutcome(command) {
    if (!answers.has(command)) return { error: 'no answer for ' + command + ' in this test' };
    const outcome = answers.get(command);
    if (!Array.isArray(outcome)) return outcome;
    return outcome.length > 1 ? outcome.shift() : outcome[0];
  }

  function settleWith(outcome, resolve, reject) {
    if (outcome && Object.prototype.hasOwnProperty.call(outcome, 'error')) reject(outcome.error);
    else resolve(copy(outcome ? outcome.value : undefined));
  }

  const bridge = {
    invoke(command, args) {
      const record = { command, args: copy(args === undefined ? {} : args) };
      calls.push(record);
      const outcome = nextOutcome(command);
      return new Promise((resolve, reject) => {
        if (outcome && outcome.hold) {
          pending.push({ id: nextId++, command, args: record.args, resolve, reject });
        } else {
          settleWith(outcome, resolve, reject);
        }
      });
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, []);
      listeners.get(event).push(handler);
      return Promise.resolve(() => {
        const list = listeners.get(event) || [];
        const at = list.indexOf(handler);
        if (at !== -1) list.splice(at, 1);
      });
    },
  };
  Object.defineProperty(window, '__MUREL__', { value: Object.freeze(bridge), configurable: false });

  window.__MUREL_MOCK__ = {
    calls,
    violations,
    errors,
    get pending() {
      return pending.map(({ id, command, args }) => ({ id, command, args }));
    },
    answer(command, outcome) {
      answers.set(command, Array.isArray(outcome) ? outcome.slice() : outcome);
    },
    settle(id, outcome) {
      const at = pending.findIndex((p) => p.id === id);
      if (at === -1) throw new Error('no held invocation ' + id);
      const [held] = pending.splice(at, 1);
      settleWith(outcome, held.resolve, held.reject);
    },
    emit(event, payload) {
      for (const handler of (listeners.get(event) || []).slice()) handler({ event, payload: copy(payload) });
    },
    listenerCount(event) {
      return (listeners.get(event) || []).length;
    },
  };
})(__MUREL_MOCK_CONFIG__);
