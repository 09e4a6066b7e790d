// The types of the ES module entry (index.mjs): the declarations of index.d.ts, the CommonJS
// entry's, by name and, as index.mjs has it, the whole module as the default export.
import * as pkg from './index.js';

export * from './index.js';
export default pkg;
