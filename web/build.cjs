// Bundles the dashboard's script: src/main.js with the parts of Chart.js it
// uses, minified, into one ES module. The only definition of the bundle:
// `npm run build` (into dist/app.js) and the program's build
// (src/CMakeLists.txt, into its build folder) both run this file.
//
// node build.cjs [outfile]
// The packages come from NODE_PATH when it is set (the build installs them
// into its own folder), else from node_modules beside this file.
'use strict';

const path = require('node:path');
const esbuild = require('esbuild');

const outfile = path.resolve(process.argv[2] || path.join(__dirname, 'dist', 'app.js'));

esbuild
  .build({
    entryPoints: [path.join(__dirname, 'src', 'main.js')],
    outfile,
    bundle: true,
    minify: true,
    format: 'esm',
    target: 'es2020',
    legalComments: 'eof',
    logLevel: 'warning',
    nodePaths: (process.env.NODE_PATH || '').split(path.delimiter).filter(Boolean),
  })
  .catch(() => process.exit(1));
