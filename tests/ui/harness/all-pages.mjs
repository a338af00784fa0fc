// Every page file (pages/*.test.mjs) in this one process, in name order, so that they share one
// browser and one server (see usePages): `node --test harness/all-pages.mjs`. One file alone:
// `node --test pages/<name>.test.mjs`.
import { readdirSync } from 'node:fs';

const folder = new URL('../pages/', import.meta.url);
const files = readdirSync(folder).filter((name) => name.endsWith('.test.mjs')).sort();
for (const name of files) await import(new URL(name, folder));
