// "overlay" event payloads as the shell sends them, shared by the overlay tests. The shapes come
// from the fixtures the shell's own serialiser writes (tests/ui/fixtures/overlay-*.json), so the
// tests and the shell cannot drift apart; a test only fills in the values.
import { readFileSync } from 'node:fs';

const shape = (name) => JSON.parse(readFileSync(new URL(`../fixtures/${name}.json`, import.meta.url), 'utf8'));

export const recording = (fields = {}) => ({ ...shape('overlay-recording'), ...fields });
export const finishing = (progress) => ({ ...shape('overlay-finishing'), progress });
export const message = (text, icon, problem = false) => ({ ...shape('overlay-message'), text, icon, problem });
export const HIDDEN = shape('overlay-hidden');
