"""List merged changes since the last tag, one per line."""

import subprocess


def main() -> None:
    tag = subprocess.run(["git", "describe", "--tags", "--abbrev=0"], capture_output=True, text=True).stdout.strip()
    log = subprocess.run(["git", "log", "--oneline", f"{tag}..HEAD"], capture_output=True, text=True).stdout
    print(log)


if __name__ == "__main__":
    main()
