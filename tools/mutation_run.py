#!/usr/bin/env python3
"""Mutation run of the whole `korvel scan` pipeline (a test tool, not part of CI).

Small valid files of every format the intake reads (written by the
korvel-mutation-seeds program) are mutated many times over (bit flips, byte
overwrites with boundary values, truncation, cut and repeated ranges, inserted
bytes; DOCX members also inside their container), put in folders of about 20,
and each folder is scanned with `korvel scan FOLDER --json`, usually the
sanitizer build. Every scan must:

  - end by itself, within the time limit (120 s by default), without a signal;
  - print no sanitizer report;
  - end with status 0, 1 or 2; with 0 print valid JSON (strict UTF-8);
  - end with 2 only when no file of the folder gives an image unit, which is
    checked by scanning each of its files alone (each alone must end with 2).

Everything is derived from --seed, so a run can be repeated exactly. Failing
folders are kept under WORK/failed/ with the scan's streams.

  tools/mutation_run.py --korvel build/sanitize/korvel \\
      --seeds-tool build/release/tests/korvel-mutation-seeds --mutants 3000 --jobs 4
"""
import argparse
import concurrent.futures
import io
import json
import os
import random
import shutil
import subprocess
import sys
import time
import zipfile

SANITIZER_MARKS = ("AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer", "runtime error:")
BOUNDARY_BYTES = (0x00, 0x01, 0x7F, 0x80, 0xFE, 0xFF)
BOUNDARY_WORDS = (0, 1, 0x7FFF, 0x8000, 0xFFFF, 0xFFDC, 65500)


def mutate_bytes(data: bytearray, rng: random.Random) -> bytearray:
    """One to three random edits of `data` (mostly one)."""
    for _ in range(rng.choice((1, 1, 1, 2, 2, 3))):
        if not data:
            data = bytearray(rng.randbytes(rng.randint(1, 16)))
            continue
        kind = rng.randrange(8)
        at = rng.randrange(len(data))
        if kind == 0:  # flip bits
            for _ in range(rng.randint(1, 8)):
                i = rng.randrange(len(data))
                data[i] ^= 1 << rng.randrange(8)
        elif kind == 1:  # boundary byte
            data[at] = rng.choice(BOUNDARY_BYTES)
        elif kind == 2:  # boundary 16-bit field, either byte order
            word = rng.choice(BOUNDARY_WORDS).to_bytes(2, rng.choice(("big", "little")))
            data[at:at + 2] = word
        elif kind == 3:  # truncate
            del data[rng.randrange(max(1, len(data))):]
        elif kind == 4:  # cut a range
            del data[at:at + rng.randint(1, 256)]
        elif kind == 5:  # repeat a range
            piece = data[at:at + rng.randint(1, 256)]
            data[at:at] = piece * rng.randint(1, 4)
        elif kind == 6:  # insert random bytes
            data[at:at] = rng.randbytes(rng.randint(1, 32))
        else:  # overwrite a run
            n = rng.randint(1, 64)
            data[at:at + n] = bytes([rng.choice(BOUNDARY_BYTES)]) * n
    return data


def mutate_docx(data: bytes, rng: random.Random) -> bytes:
    """Half the time a media member is mutated and the container rebuilt intact."""
    if rng.random() < 0.5:
        return bytes(mutate_bytes(bytearray(data), rng))
    source = zipfile.ZipFile(io.BytesIO(data))
    names = source.namelist()
    media = [n for n in names if n.startswith("word/media/")]
    target = rng.choice(media)
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as rebuilt:
        for name in names:
            content = source.read(name)
            if name == target:
                content = bytes(mutate_bytes(bytearray(content), rng))
            rebuilt.writestr(name, content, zipfile.ZIP_DEFLATED if rng.random() < 0.5 else zipfile.ZIP_STORED)
    return out.getvalue()


def make_mutants(seeds_dir, work, count, per_folder, seed):
    seeds = sorted(os.listdir(seeds_dir))
    originals = {name: open(os.path.join(seeds_dir, name), "rb").read() for name in seeds}
    folders = []
    for index in range(count):
        rng = random.Random(seed * 1_000_003 + index)
        name = seeds[index % len(seeds)]
        data = originals[name]
        mutant = mutate_docx(data, rng) if name.endswith(".docx") else bytes(mutate_bytes(bytearray(data), rng))
        folder_index = index // per_folder
        if folder_index == len(folders):
            folders.append(os.path.join(work, "folders", f"f{folder_index:04d}"))
            os.makedirs(folders[-1], exist_ok=True)
        stem, ext = os.path.splitext(name)
        with open(os.path.join(folders[-1], f"m{index:05d}-{stem}{ext}"), "wb") as out:
            out.write(mutant)
    return folders


def scan(korvel, paths, output, timeout):
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=1", UBSAN_OPTIONS="print_stacktrace=1")
    start = time.monotonic()
    try:
        done = subprocess.run([korvel, "scan", *paths, "--json", "-o", output], capture_output=True, env=env,
                              timeout=timeout)
        return done.returncode, done.stdout, done.stderr, time.monotonic() - start, False
    except subprocess.TimeoutExpired as expired:
        return None, expired.stdout or b"", expired.stderr or b"", time.monotonic() - start, True


def check_folder(korvel, folder, limit):
    """The problems of one folder's scan (empty when it behaved), and its facts."""
    out_dir = folder + ".out"
    os.makedirs(out_dir, exist_ok=True)
    status, stdout, stderr, seconds, timed_out = scan(korvel, [folder], os.path.join(out_dir, "report.html"),
                                                      max(limit * 2.5, limit + 60))
    problems = []
    text = stderr.decode("utf-8", "replace")
    if timed_out:
        problems.append(f"did not end within {max(limit * 2.5, limit + 60):.0f} s")
    elif status < 0:
        problems.append(f"killed by signal {-status}")
    elif status not in (0, 1, 2):
        problems.append(f"exit status {status}")
    if seconds > limit:
        problems.append(f"took {seconds:.1f} s (limit {limit} s)")
    if any(mark in text for mark in SANITIZER_MARKS):
        problems.append("sanitizer report")
    if status == 0:
        try:
            json.loads(stdout.decode("utf-8", "strict"))
        except (UnicodeDecodeError, ValueError) as error:
            problems.append(f"invalid JSON: {error}")
    if status == 2:
        readable = []
        for name in sorted(os.listdir(folder)):
            alone, _, _, _, _ = scan(korvel, [os.path.join(folder, name)], os.path.join(out_dir, "alone.html"),
                                     max(limit * 2.5, limit + 60))
            if alone != 2:
                readable.append(name)
        if readable:
            problems.append("exit 2 although these files scan alone: " + ", ".join(readable))
    skipped = sum(1 for line in text.splitlines() if line.startswith("korvel: 已跳过 "))
    shutil.rmtree(out_dir, ignore_errors=True)
    return {"folder": folder, "status": status, "seconds": round(seconds, 2), "skipped_lines": skipped,
            "problems": problems, "stderr": text[-4000:]}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--korvel", default="build/sanitize/korvel")
    parser.add_argument("--seeds-tool", default="build/release/tests/korvel-mutation-seeds")
    parser.add_argument("--work", default="/tmp/korvel-mutation-run")
    parser.add_argument("--mutants", type=int, default=3000)
    parser.add_argument("--per-folder", type=int, default=20)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--limit", type=float, default=120.0, help="seconds one folder's scan may take")
    args = parser.parse_args()

    shutil.rmtree(args.work, ignore_errors=True)
    seeds_dir = os.path.join(args.work, "seeds")
    subprocess.run([args.seeds_tool, seeds_dir], check=True)
    folders = make_mutants(seeds_dir, args.work, args.mutants, args.per_folder, args.seed)
    print(f"{args.mutants} mutants of {len(os.listdir(seeds_dir))} seeds in {len(folders)} folders", flush=True)

    results = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = [pool.submit(check_folder, os.path.abspath(args.korvel), f, args.limit) for f in folders]
        for future in concurrent.futures.as_completed(futures):
            result = future.result()
            results.append(result)
            if result["problems"]:
                kept = os.path.join(args.work, "failed", os.path.basename(result["folder"]))
                shutil.copytree(result["folder"], kept, dirs_exist_ok=True)
                with open(kept + ".stderr", "w") as log:
                    log.write(result["stderr"])
                print(f"FAIL {result['folder']}: {'; '.join(result['problems'])}", flush=True)

    results.sort(key=lambda r: r["folder"])
    with open(os.path.join(args.work, "results.json"), "w") as out:
        json.dump(results, out, indent=1, ensure_ascii=False)
    by_status = {}
    for r in results:
        by_status[str(r["status"])] = by_status.get(str(r["status"]), 0) + 1
    slowest = max(results, key=lambda r: r["seconds"])
    failed = [r for r in results if r["problems"]]
    print(json.dumps({"mutants": args.mutants, "folders": len(results), "exit_statuses": by_status,
                      "skip_lines": sum(r["skipped_lines"] for r in results),
                      "slowest_seconds": slowest["seconds"], "slowest_folder": slowest["folder"],
                      "failed_folders": len(failed)}, ensure_ascii=False))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
