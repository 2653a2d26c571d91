// A client test's named checks: each runs on its own, says "ok" or "not ok" as it ends, and the
// summary counts them.
const results = [];

export async function check(name, body) {
  try {
    await body();
    results.push([name, true]);
    console.log(`ok - ${name}`);
  } catch (error) {
    results.push([name, false]);
    console.log(`not ok - ${name}\n${error.stack}`);
  }
}

// How many checks have failed so far.
export function failures() {
  return results.filter(([, ok]) => !ok).length;
}

// Prints how many passed; returns how many failed.
export function summary() {
  const failed = failures();
  console.log(`${results.length - failed} of ${results.length} passed`);
  return failed;
}
