// Validates every manifest under the given directory (deploy/kubernetes)
// against the Kubernetes API schemas that the npm package kubernetes-models
// carries, and checks what the service itself needs of them: the replica
// count the StatefulSet runs is the cluster.replicas it passes, the Secret
// holds every credential the pods read, and the pods run locked down.
//
//   node tests/deploy/validate_manifests.mjs deploy/kubernetes
//
// Exits 0 when all is well, 1 with one line per fault otherwise.
import fs from "node:fs";
import path from "node:path";
import yaml from "js-yaml";

const dir = process.argv[2];
if (!dir) {
  console.error("usage: validate_manifests.mjs DIR");
  process.exit(2);
}

const faults = [];
const fault = (where, text) => faults.push(`${where}: ${text}`);

// The model class of a document, e.g. apps/v1 StatefulSet.
async function modelOf(doc) {
  let mod;
  try {
    mod = await import(`kubernetes-models/${doc.apiVersion}`);
  } catch {
    return null;
  }
  return mod[doc.kind] ?? null;
}

async function validate(where, doc) {
  if (!doc || typeof doc !== "object") return fault(where, "not an object");
  const Model = await modelOf(doc);
  if (!Model) return fault(where, `unknown apiVersion/kind ${doc.apiVersion} ${doc.kind}`);
  try {
    new Model(doc).validate();
  } catch (e) {
    fault(where, `${doc.kind} ${doc.metadata?.name}: ${e.message}`);
  }
}

// The validator must refuse what the API server refuses, or every manifest
// would pass unseen.
async function validatorWorks() {
  const bad = { apiVersion: "apps/v1", kind: "StatefulSet", metadata: { name: "x" },
                spec: { replicas: "3", serviceName: "x", selector: {}, template: {} } };
  const before = faults.length;
  await validate("self-check", bad);
  if (faults.length === before) {
    console.error("the schema validator accepted a StatefulSet with replicas \"3\"");
    process.exit(1);
  }
  faults.length = before;
}

function checkStatefulSet(where, set, secrets) {
  const pod = set.spec?.template?.spec ?? {};
  for (const c of pod.containers ?? []) {
    const env = Object.fromEntries((c.env ?? []).map((e) => [e.name, e]));
    const replicas = env["CLUSTER.REPLICAS"]?.value;
    if (String(set.spec.replicas) !== replicas) {
      fault(where, `replicas ${set.spec.replicas} but CLUSTER.REPLICAS ${replicas}: every pod must run with the count of the set`);
    }
    for (const e of c.env ?? []) {
      const ref = e.valueFrom?.secretKeyRef;
      if (ref && !(secrets[ref.name] ?? new Set()).has(ref.key)) {
        fault(where, `${e.name} reads key ${ref.key} of Secret ${ref.name}, which no manifest holds`);
      }
    }
    const sc = c.securityContext ?? {};
    if (sc.allowPrivilegeEscalation !== false) fault(where, "allowPrivilegeEscalation must be false");
    if (sc.readOnlyRootFilesystem !== true) fault(where, "readOnlyRootFilesystem must be true");
    if (!(pod.securityContext?.runAsNonRoot || sc.runAsNonRoot)) fault(where, "runAsNonRoot must be true");
    for (const probe of ["livenessProbe", "readinessProbe"]) {
      if (c[probe]?.httpGet?.port !== "management") fault(where, `${probe} must probe the management port`);
    }
    if (!c.resources?.requests || !c.resources?.limits) fault(where, "resource requests and limits are required");
  }
  if (set.spec.podManagementPolicy !== "Parallel") fault(where, "podManagementPolicy must be Parallel");
  if (!(set.spec.volumeClaimTemplates ?? []).length) fault(where, "volumeClaimTemplates are required");
}

await validatorWorks();
const files = fs.readdirSync(dir).filter((f) => /\.ya?ml$/.test(f)).sort();
if (!files.length) fault(dir, "no manifests");
const docs = [];
for (const f of files) {
  try {
    yaml.loadAll(fs.readFileSync(path.join(dir, f), "utf8"), (doc) => {
      if (doc != null) docs.push([f, doc]);
    });
  } catch (e) {
    fault(f, e.message);
  }
}
const secrets = {};
for (const [, doc] of docs) {
  if (doc?.kind === "Secret") {
    secrets[doc.metadata.name] = new Set([...Object.keys(doc.data ?? {}), ...Object.keys(doc.stringData ?? {})]);
  }
}
const kinds = new Set();
for (const [f, doc] of docs) {
  await validate(f, doc);
  kinds.add(doc?.kind);
  if (doc?.kind === "StatefulSet") checkStatefulSet(f, doc, secrets);
}
for (const k of ["StatefulSet", "Service", "ConfigMap", "Secret", "PodDisruptionBudget"]) {
  if (!kinds.has(k)) fault(dir, `no ${k}`);
}

for (const f of faults) console.error(f);
if (faults.length) process.exit(1);
console.log(`${docs.length} manifests valid in ${files.length} files`);
