// The API's answers against the API's own OpenAPI description, as served beside it: the
// description must be valid OpenAPI 3.1, and every answer's status must be one it declares for
// that path, with a body its schema accepts.
//
//     node check_api.mjs CHECKERS_DIR API_BASE TARGET...    (TARGET: a path and query under it)
import { createRequire } from 'node:module';
import path from 'node:path';

const [checkers, base, ...targets] = process.argv.slice(2);
const require = createRequire(path.resolve(checkers, 'package.json'));
const Ajv2020 = require('ajv/dist/2020').default;
const addFormats = require('ajv-formats').default;
const { Validator } = await import(require.resolve('@seriousme/openapi-schema-validator'));

let passed = 0;
let failed = 0;
const check = (ok, what, detail = '') => {
    if (ok) {
        ++passed;
    } else {
        ++failed;
        console.log(`FAILED ${what}${detail ? `\n  ${detail}` : ''}`);
    }
};

const doc = await (await fetch(`${base}openapi.json`)).json();
const validity = await new Validator().validate(doc);
check(validity.valid, 'the description is valid OpenAPI', JSON.stringify(validity.errors));

const ajv = new Ajv2020({ strict: false, allErrors: true });
addFormats(ajv);
ajv.addSchema({ $id: 'api', components: doc.components });
for (const target of targets) {
    const answer = await fetch(base + target);
    const endpoint = '/' + target.split('?')[0];
    const declared = doc.paths[endpoint]?.get?.responses?.[String(answer.status)];
    check(declared !== undefined, `${target}: status ${answer.status} declared`);
    const ref = declared?.content?.['application/json']?.schema?.$ref;
    if (!ref)
        continue;
    const validate = ajv.getSchema(`api${ref}`);
    const body = await answer.json();
    check(validate(body), `${target}: answer matches ${ref}`, ajv.errorsText(validate.errors));
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
