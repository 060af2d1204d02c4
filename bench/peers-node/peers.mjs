// Counts the records of a CSV file with a peer engine, timed inside this process (module loading
// and start-up excluded), and prints one line: "ok COUNT WALL_MS CPU_MS" (medians of REPS runs)
// or "error TEXT" (the engine's message, its first two lines, as the engine words them).
// Usage: node peers.mjs duckdb|duckdb-sniffed|duckdb-sequential|polars FILE THREADS REPS
import { performance } from "node:perf_hooks";

const [engine, path, threadsArg, repsArg] = process.argv.slice(2);
const threads = Number(threadsArg);
const reps = Number(repsArg);

// No header, every field a string (no type inference to fail on). "duckdb" names the dialect
// (quote '"', separator ',') and pads short rows (the exports mix rows of four and five fields)
// with its parallel reader; "duckdb-sequential" is the same with parallel = false, as DuckDB
// advises when that refuses quoted newlines; "duckdb-sniffed" leaves the dialect to DuckDB.
async function duckdbCounter() {
  const { DuckDBInstance } = await import("@duckdb/node-api");
  const db = await DuckDBInstance.create(":memory:", { threads: String(threads) });
  const con = await db.connect();
  const file = path.replaceAll("'", "''");
  const dialect =
    engine === "duckdb-sniffed"
      ? ""
      : `, delim = ',', quote = '"', escape = '"', null_padding = true, ` +
        `parallel = ${engine === "duckdb-sequential" ? "false" : "true"}`;
  const sql = `SELECT count(*) FROM read_csv('${file}', header = false, all_varchar = true${dialect})`;
  return async () => {
    const reader = await con.runAndReadAll(sql);
    return Number(reader.getRows()[0][0]);
  };
}

// Quote '"', separator ',', no header, every field a string, the record count of the table.
async function polarsCounter() {
  const pl = (await import("nodejs-polars")).default;
  return async () =>
    pl.readCSV(path, {
      hasHeader: false,
      sep: ",",
      quoteChar: '"',
      inferSchemaLength: 0,
      numThreads: threads,
    }).height;
}

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

try {
  const count = engine.startsWith("duckdb") ? await duckdbCounter() : await polarsCounter();
  const wall = [], cpu = [];
  let rows = 0;
  for (let r = 0; r < reps; ++r) {
    const c0 = process.cpuUsage(), t0 = performance.now();
    rows = await count();
    wall.push(performance.now() - t0);
    const c = process.cpuUsage(c0);
    cpu.push((c.user + c.system) / 1000);
  }
  console.log(`ok ${rows} ${median(wall).toFixed(2)} ${median(cpu).toFixed(2)}`);
} catch (e) {
  const lines = String(e && e.message ? e.message : e).split("\n").map((l) => l.trim());
  const text = lines.filter((l) => l).slice(0, 2).join(" / ");
  console.log(`error ${text}`);
}
