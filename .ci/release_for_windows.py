"""What .ci/release-for-windows does, in a folder ARTIFACT that must not exist yet:

  ARTIFACT/release/              the release folder of a signed make dist (release/<version>/)
  ARTIFACT/throwaway-root.pem    the root that signed its signing certificate
  ARTIFACT/bench/                the benchmark's Windows programs, laid out for a native run of
                                 its driver from C:\\zorvane-ci\\bench, with the driver's
                                 instruction file (bench/run_bench.py --windows-layout)

The chain is tools/throwaway_chain.py's, the one the release tests sign with, made new for each
run and thrown away after it, its leaf without a CRL distribution point: Windows' check would try
to fetch one. Its release time, the signing time, is once the certificates are valid, as in the
release tests. The key never leaves a temporary folder."""

import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.dont_write_bytecode = True
sys.path.insert(0, str(ROOT))
from bench.benchlib import programs as bench_programs  # noqa: E402
from tools.throwaway_chain import CertificateChain  # noqa: E402

ROOT_CERTIFICATE = "throwaway-root.pem"
BENCH_BUILD = ROOT / "build" / "bench"


def make(*arguments, env=None):
    subprocess.run(["make", "--no-print-directory", *arguments], cwd=ROOT, env=env, stdin=subprocess.DEVNULL,
                   check=True)


def signed_release(chain):
    """make dist signed by chain's leaf at its release time; returns the release folder."""
    env = {name: value for name, value in os.environ.items() if not name.startswith("LAUNCHER_")}
    env.update({name: str(value) for name, value in chain.signing().items()})
    env["SOURCE_DATE_EPOCH"] = str(chain.release_time)
    env.pop("VERSION", None)
    make("dist", env=env)
    return ROOT / "release" / (ROOT / "VERSION").read_text().strip()


def main():
    # An option (--help) is no folder: it must not start a signed make dist.
    if len(sys.argv) != 2 or sys.argv[1].startswith("-"):
        raise SystemExit("usage: .ci/release-for-windows ARTIFACT_FOLDER")
    artifact = Path(sys.argv[1]).resolve()
    if artifact.exists():
        raise SystemExit(f"{artifact} exists already: give a new folder")
    with tempfile.TemporaryDirectory(prefix="zorvane-ci-chain-") as work:
        chain = CertificateChain(Path(work) / "chain", os.urandom(16).hex(), crl_distribution_point=False)
        release = signed_release(chain)
        artifact.mkdir(parents=True)
        shutil.copyfile(chain.root, artifact / ROOT_CERTIFICATE)
    shutil.copytree(release, artifact / "release")
    make("bench-programs")
    bench_programs.lay_out_for_windows(artifact, BENCH_BUILD, release / bench_programs.EXE_NAME, rounds=300, warmup=5)
    print(f"release for Windows: {artifact}: release/ ({release.name}), {ROOT_CERTIFICATE}, bench/")


if __name__ == "__main__":
    main()
