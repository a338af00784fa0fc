// "overlay" event payloads as the shell sends them, shared by the overlay tests.
export const recording = (fields = {}) => ({
  mode: 'recording',
  steps: [],
  key: 'Ctrl',
  key_name: 'Right Ctrl',
  key_verb: 'Tap',
  latched: false,
  note: null,
  ...fields,
});
export const finishing = (progress) => ({ mode: 'finishing', progress });
export const message = (text, icon, problem = false) => ({ mode: 'message', text, icon, problem });
export const HIDDEN = { mode: 'hidden' };
