//! Times `memchr::memmem::Finder::find` (and `memchr::memchr` for a byte the text lacks) over
//! prefixes of the search benchmark's text, the way bench_search times tavrik.
//!
//! Usage: peer-memmem TEXT_FILE SIZE... < NEEDLES
//! NEEDLES holds one "name hex-bytes" line per needle (bench_search --write_text prints them).
//! Prints one "name bytes-per-second" line per measurement: the median over the repetitions of
//! CPU time, like Google Benchmark's figures.

use std::io::BufRead;
use std::time::Duration;

#[repr(C)]
struct Timespec {
    tv_sec: i64,
    tv_nsec: i64,
}

extern "C" {
    fn clock_gettime(clock: i32, ts: *mut Timespec) -> i32;
}

const CLOCK_THREAD_CPUTIME_ID: i32 = 3;

/// Hides a value from the optimiser (black_box needs Rust 1.66; Debian 12 has 1.63).
fn black_box<T: Copy>(x: T) -> T {
    // SAFETY: x is a valid, initialised local.
    unsafe { std::ptr::read_volatile(&x) }
}

fn cpu_time() -> Duration {
    let mut ts = Timespec {
        tv_sec: 0,
        tv_nsec: 0,
    };
    // SAFETY: ts is a valid, writable timespec.
    unsafe { clock_gettime(CLOCK_THREAD_CPUTIME_ID, &mut ts) };
    Duration::new(ts.tv_sec as u64, ts.tv_nsec as u32)
}

/// Median bytes per second of `f` over `reps` repetitions of at least `min_time` each.
fn measure(
    bytes: usize,
    reps: usize,
    min_time: Duration,
    mut f: impl FnMut() -> Option<usize>,
) -> f64 {
    let mut rates = Vec::with_capacity(reps);
    black_box(f());
    for _ in 0..reps {
        let start = cpu_time();
        let mut iters = 0u64;
        loop {
            black_box(f());
            iters += 1;
            let spent = cpu_time() - start;
            if spent >= min_time {
                rates.push(iters as f64 * bytes as f64 / spent.as_secs_f64());
                break;
            }
        }
    }
    rates.sort_by(|a, b| a.partial_cmp(b).unwrap());
    rates[rates.len() / 2]
}

/// Alternates one pass of `first` and one of `second` (in alternating order), `reps` times;
/// returns the median bytes per second of `second` and the median per-pair ratio of its speed to
/// that of `first`. A pass repeats the call `inner` times so that short inputs still take a
/// measurable time.
fn paired(
    bytes: usize,
    reps: usize,
    inner: usize,
    mut first: impl FnMut() -> Option<usize>,
    mut second: impl FnMut() -> Option<usize>,
) -> (f64, f64) {
    let time = |f: &mut dyn FnMut() -> Option<usize>| {
        let start = cpu_time();
        for _ in 0..inner {
            black_box(f());
        }
        (cpu_time() - start).as_secs_f64()
    };
    let (mut rates, mut ratios) = (Vec::new(), Vec::new());
    for rep in 0..reps {
        let (t1, t2) = if rep % 2 == 0 {
            let a = time(&mut first);
            (a, time(&mut second))
        } else {
            let b = time(&mut second);
            (time(&mut first), b)
        };
        rates.push((bytes * inner) as f64 / t2);
        ratios.push(t1 / t2);
    }
    let median = |mut v: Vec<f64>| {
        v.sort_by(|a, b| a.partial_cmp(b).unwrap());
        v[v.len() / 2]
    };
    (median(rates), median(ratios))
}

fn unhex(s: &str) -> Vec<u8> {
    (0..s.len())
        .step_by(2)
        .map(|i| u8::from_str_radix(&s[i..i + 2], 16).expect("hex"))
        .collect()
}

fn main() {
    let args: Vec<String> = std::env::args().collect();
    if args.len() < 3 {
        eprintln!("usage: peer-memmem TEXT_FILE SIZE... < NEEDLES");
        std::process::exit(2);
    }
    let text = std::fs::read(&args[1]).expect("read the text file");
    let sizes: Vec<usize> = args[2..].iter().map(|s| s.parse().expect("size")).collect();
    let needles: Vec<(String, Vec<u8>)> = std::io::stdin()
        .lock()
        .lines()
        .map(|l| l.expect("read needles"))
        .filter(|l| !l.trim().is_empty())
        .map(|l| {
            let mut it = l.split_whitespace();
            (it.next().unwrap().to_string(), unhex(it.next().unwrap()))
        })
        .collect();
    let reps: usize = std::env::var("BENCH_REPETITIONS")
        .ok()
        .and_then(|s| s.parse().ok())
        .unwrap_or(5);
    let min_time = Duration::from_millis(200);
    for &n in &sizes {
        assert!(
            n <= text.len(),
            "size {} exceeds the text ({} bytes)",
            n,
            text.len()
        );
        let hay = &text[..n];
        let rate = measure(n, reps, min_time, || memchr::memchr(b'\r', black_box(hay)));
        println!("peer/memchr/{} {}", n, rate);
        // As bench_search's paired/ benchmarks: 15 pairs at 1 GiB, 41 below.
        let pairs = if n >= 1 << 30 { 15 } else { 41 };
        let inner = ((64usize << 20) / n).max(1);
        for (name, needle) in &needles {
            let finder = memchr::memmem::Finder::new(needle);
            let (rate, vs_memchr) = paired(
                n,
                pairs,
                inner,
                || memchr::memchr(b'\r', black_box(hay)),
                || finder.find(black_box(hay)),
            );
            println!("peer/finder/{}/{} {}", name, n, rate);
            println!("peer/finder_vs_memchr/{}/{} {}", name, n, vs_memchr);
        }
    }
}
