#!/usr/bin/env bash
# Speaks the six listen-demo questions (English and Russian) into the WAV files under
# public/listen-demo/ and writes provenance.json beside them: the tools and versions that made the
# audio, the exact commands, and the SHA-256 digest of each file. Run it after changing a question
# and commit what it writes; the build only copies the files. Needs espeak-ng, sox and python3.
#
# Each recording is RIFF PCM, mono, 16,000 Hz, 16-bit, between 4.4 and 6.05 seconds long: the
# speech is padded with silence at its end up to 4.6 s, and a recording longer than 6.05 s stops
# the script.
set -euo pipefail
ui="$(cd "$(dirname "$0")/.." && pwd)"
out="$ui/public/listen-demo"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"

# name|voice|words per minute|text
questions=(
  "en-introduction|en-us|165|Could you briefly introduce yourself and tell me about your recent work?"
  "en-priorities|en-us|165|How do you decide what to work on first when everything seems urgent?"
  "en-feedback|en-us|165|Tell me about a time you received difficult feedback. What did you do?"
  "ru-introduction|ru|160|Расскажите, пожалуйста, коротко о себе и о вашей последней работе."
  "ru-priorities|ru|160|Как вы решаете, чем заняться в первую очередь, если всё срочно?"
  "ru-feedback|ru|160|Расскажите о случае, когда вы получили трудный отзыв. Что вы сделали?"
)

min_seconds=4.6
max_seconds=6.05
commands=()
for entry in "${questions[@]}"; do
  IFS='|' read -r name voice speed text <<<"$entry"
  raw="$tmp/$name.raw.wav"
  file="$out/$name.wav"
  espeak_cmd=(espeak-ng -v "$voice" -s "$speed" -w "$raw" "$text")
  "${espeak_cmd[@]}"
  length="$(soxi -D "$raw")"
  pad="$(python3 -c "print(max(0.0, round($min_seconds - $length, 3)))")"
  sox_cmd=(sox -D "$raw" -r 16000 -c 1 -b 16 -e signed-integer "$file" pad 0 "$pad")
  "${sox_cmd[@]}"
  seconds="$(soxi -D "$file")"
  if python3 -c "import sys; sys.exit(0 if 4.4 <= $seconds <= $max_seconds else 1)"; then :; else
    echo "render-listen-demo: $name.wav lasts $seconds s, outside 4.4 to $max_seconds s" >&2
    exit 1
  fi
  # The commands as run, with the temporary and output folders left out of the file names.
  for cmd in espeak_cmd sox_cmd; do
    declare -n args="$cmd"
    line=""
    for arg in "${args[@]}"; do line+="${arg#"$tmp/"}"$'\x1f'; done
    commands+=("${line//"$out/"/}")
  done
done

espeak_version="$(espeak-ng --version | sed -n 's/^eSpeak NG text-to-speech: \([^ ]*\).*/\1/p')"
sox_version="$(sox --version | sed -n 's/.*SoX v\(.*\)$/\1/p')"
printf '%s\n' "${commands[@]}" >"$tmp/commands.txt"
python3 - "$out" "$espeak_version" "$sox_version" "$tmp/commands.txt" <<'PY'
import hashlib, json, os, shlex, sys
out, espeak, sox, commands = sys.argv[1:5]
names = sorted(n for n in os.listdir(out) if n.endswith(".wav"))
files = {}
for name in names:
    with open(os.path.join(out, name), "rb") as f:
        files[name] = hashlib.sha256(f.read()).hexdigest()
record = {
    "provider": "espeak-ng",
    "model": f"espeak-ng {espeak}",
    "voice": "en-us, ru",
    "generator": {"espeak-ng": espeak, "sox": sox},
    "commands": [shlex.join(line.rstrip("\x1f").split("\x1f")) for line in open(commands, encoding="utf-8").read().splitlines()],
    "files": files,
}
with open(os.path.join(out, "provenance.json"), "w", encoding="utf-8") as f:
    json.dump(record, f, ensure_ascii=False, indent=2)
    f.write("\n")
PY
echo "render-listen-demo: wrote ${#questions[@]} recordings and provenance.json to $out"
