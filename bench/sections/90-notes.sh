#!/usr/bin/env bash
# What the figures above mean on this machine, and what was tried where a goal is missed.
set -euo pipefail
cat <<'MD'
## Notes

- The machine is a shared virtual machine (its cores at the top of this file; sections that
  ran at other times say where they differ); the other tenants' load makes single figures
  swing by 20% or more between runs. Each figure is a median of repetitions run with
  random interleaving, and each ratio compares two medians of the same run.
- Memory-bound sizes (64 MiB and above) are limited by the memory bandwidth one core gets
  (about 16 to 28 GB/s here): the byte search and glibc both reach it, so their ratio sits
  near 1, and the pattern search cannot beat `memmem` by more than bandwidth / `memmem`'s
  speed. The 30x, 6x and 3x pattern goals are met on cache-resident text (256 KiB); at 64 MiB
  they are missed for that reason alone (the pattern search runs at the same GB/s as the byte
  search there).
- 256 KiB sits in L2, where both sides are limited by the L2-to-L1 bandwidth; the ratio there
  moves between about 0.85x and 1.5x from run to run.
- The word-at-a-time kernel is compute-bound at about 13 GB/s (about four operations per 8
  bytes); combining the tests of four words into one branch did not change that, so at sizes
  where glibc reaches more than 26 GB/s it falls below 0.5x.
- Touching a page of a mapped file costs a page-table update (about 2 us per 4 KiB page on
  this virtual machine: touching every 4 KiB of a cached 1 GiB mapping took about 0.5 s of CPU).
  `MADV_POPULATE_READ` and `MADV_WILLNEED` before a whole-file scan did not lower that cost
  (see "Page advice"), so neither is used. Reading the file through a `pread` buffer instead
  was measured faster for small targets on this machine, but it copies file bytes, which the
  library does not do: scans work on the mapping, and large targets touch only the pages near
  each boundary.
- Chunking every record of the 4 GiB file builds a table of 53.7 million chunks (820 MiB, 16
  bytes each) and touches every page of the mapping. A profile of that scan (2 GiB file) spent
  about 41% of its time in the kernel zeroing the table's fresh pages; `wc -l` allocates
  nothing and reads through a small buffer.
- The mapped file pages count in the peak resident memory of partitioning and mmap-mode
  planning: each fault maps a whole large folio of the page cache, not one 4 KiB page.
- The every-record chunk table grows by extrapolating the chunk count from the share of the
  file covered, on huge pages, so filling it costs about one reallocation; the final table
  holds up to an eighth of spare capacity.
MD
