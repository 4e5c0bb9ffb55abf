#!/usr/bin/env python3
"""Drafts case blocks for tests/pde_cases/ from the edge-case lists of a design document.

Usage: scripts/extract_cases.py [--notation] DOCUMENT.md [SECTION...]

--notation: the bullets quote payloads in the signature notation ('text' crlf) as well as in
"byte strings".

For each section of DOCUMENT (or only the SECTIONs named, by number) it prints one block per
bullet of the section's edge-case list: the bullet as a comment, the payloads it quotes as calls,
and the outcome where the bullet names a protocol id, otherwise "= TODO" (which the corpus
refuses until a person writes it). The two documents of the TCP machine's first shares are
written by hand.
"""
import os
import re
import sys

# A numbered section heading ("# <word> 3.1: Title") and the bold heading of its edge-case list.
PART = re.compile(r'^# \w+ (\d+(?:\.\d+)*):\s*(.*)')
EDGE = re.compile(r'^\*\*[^*]*edge cases[^*]*\*\*$', re.I)


def c_escape_single(text):
    """A 'text' of the notation as a C-escaped string."""
    return text.replace('\\', '\\\\').replace('"', '\\"')


def payloads(bullet, notation):
    """The payloads a bullet quotes: "byte strings", or in the signature notation 'text' crlf."""
    found = []
    # Successive payloads of one flow: ["a", "b"].
    listed = re.search(r'\[("(?:[^"\\]|\\.)*"(?:\s*,\s*"(?:[^"\\]|\\.)*")+)\]', bullet)
    if listed:
        return re.findall(r'"((?:[^"\\]|\\.)*)"', listed.group(1))
    for m in re.finditer(r'"((?:[^"\\]|\\.)*)"', bullet):
        found.append(m.group(1))
    if found or not notation:
        return found[:1]
    # The signature notation: 'GET / HTTP/1.0' crlf crlf.
    m = re.search(r"(?:^|(?<=[\s(]))((?:'[^']*'(?:\s+crlf)*\s*)+)", bullet)
    if m:
        text = ''
        for piece in re.finditer(r"'([^']*)'((?:\s+crlf)*)", m.group(1)):
            text += c_escape_single(piece.group(1)) + '\\r\\n' * piece.group(2).count('crlf')
        return [text]
    return []


def outcome(bullet):
    ids = re.findall(r'`pde_id`\s*(?::=\s*)?(-?\d+)', bullet) or re.findall(r'completes \w+ \((\d+)\)', bullet)
    return '= id=%s' % ids[-1] if ids else '= TODO'


def transport(title, bullet):
    text = title + ' ' + bullet
    return 'udp' if re.search(r'\bUDP\b|\bDNS\b|\bQUIC\b', text) else 'tcp'


def bullets(lines, start):
    """The bullets after line `start`, each with the number of its first line."""
    out = []
    i = start
    while i < len(lines):
        line = lines[i]
        if line.startswith('**') or line.startswith('# '):
            break
        if line.startswith('- '):
            out.append([i + 1, line[2:].strip()])
        elif out and line.startswith('  ') and line.strip():
            out[-1][1] += ' ' + line.strip()
        i += 1
    return out


def main(argv):
    notation = '--notation' in argv[1:]
    argv = [a for a in argv if a != '--notation']
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    path = argv[1]
    wanted = set(argv[2:])
    doc = os.path.basename(path)
    with open(path, encoding='utf-8') as f:
        lines = f.read().split('\n')
    part, title = None, ''
    for i, line in enumerate(lines):
        m = PART.match(line)
        if m:
            part, title = m.group(1), m.group(2)
            continue
        if not EDGE.match(line.strip()) or part is None or (wanted and part not in wanted):
            continue
        print('# Drafted from %s: %s' % (doc, title))
        for n, (lineno, bullet) in enumerate(bullets(lines, i + 1), 1):
            print()
            print('# ' + bullet)
            print('# drafted from %s:%d' % (doc, lineno))
            print('[e%d] tier=2 target=union' % n)
            print(transport(title, bullet))
            calls = payloads(bullet, notation)
            for p in calls:
                print('> "%s"' % p)
            if calls:
                print(outcome(bullet))
            else:
                print('> TODO')
        print()
    return 0


if __name__ == '__main__':
    try:
        sys.exit(main(sys.argv))
    except BrokenPipeError:
        sys.exit(0)
