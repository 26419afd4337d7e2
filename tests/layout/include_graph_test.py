#!/usr/bin/env python3
"""Checks every include of the project's own files against the allowed
graph in cmake/layers.cmake: a library folder may include its own files and
those of the folders its line lists; a stand-in under tools/ may include the
base folders and its own files, and a program there that drives a library
also the folders its vendara_tool_uses line lists. A folder named internal
holds the headers of its parent folder that only the parent and the
folders implementing them may include: its vendara_internal line names
those folders, and no other folder may include them whatever its own line
says (the headers themselves may include what the parent may). Prints each
include outside that, then "N passed, N failed" over the files checked."""
import os
import re
import sys

root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def read_layers(text, macro='vendara_layer'):
    text = re.sub(r'#[^\n]*', '', text)
    layers = {}
    for m in re.finditer(macro + r'\(([^)]*)\)', text):
        words = m.group(1).split()
        layers[words[0]] = set(words[1:])
    return layers


def read_lines(text, macro):
    text = re.sub(r'#[^\n]*', '', text)
    found = {}
    for m in re.finditer(macro + r'\(([^)]*)\)', text):
        words = m.group(1).split()
        found[words[0]] = set(words[1:])
    return found


def read_tool_uses(text):
    return read_lines(text, 'vendara_tool_uses')


def folder_of(include):
    return os.path.dirname(include)


def is_internal(folder):
    return os.path.basename(folder) == 'internal'


def check_file(path, own, allowed, layers, internal):
    """The includes of `path` that its folder may not use."""
    bad = []
    with open(path, encoding='utf-8', errors='replace') as f:
        for n, line in enumerate(f, 1):
            m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
            if not m:
                continue
            inc = m.group(1)
            target = folder_of(inc)
            if is_internal(target):
                users = {os.path.dirname(target), target} | internal.get(target, set())
                if own not in users:
                    bad.append((n, inc, f'only {", ".join(sorted(users))} may include {target}'))
                continue
            if target == own or target in allowed:
                continue
            if '/' not in inc and not target:
                bad.append((n, inc, 'includes a file by a relative name'))
                continue
            bad.append((n, inc, f'{own} may not use {target or "the top folder"}'))
    return bad


def main():
    layers_text = open(os.path.join(root, 'cmake', 'layers.cmake')).read()
    layers = read_layers(layers_text)
    tool_uses = read_tool_uses(layers_text)
    internal = read_lines(layers_text, 'vendara_internal')
    base_folders = {f for f in layers if f == 'base' or f.startswith('base/')}
    units = []  # (folder, allowed, file)
    internal_sources = []  # sources in an internal folder: no library builds them
    for folder, allowed in layers.items():
        d = os.path.join(root, folder)
        for name in sorted(os.listdir(d)):
            if name.endswith(('.h', '.cc')):
                units.append((folder, allowed, os.path.join(d, name)))
        # The folder's internal headers include what the folder may.
        inner = os.path.join(d, 'internal')
        if os.path.isdir(inner):
            for name in sorted(os.listdir(inner)):
                if name.endswith('.h'):
                    units.append((f'{folder}/internal', allowed | {folder}, os.path.join(inner, name)))
                elif name.endswith('.cc'):
                    internal_sources.append(f'{folder}/internal/{name}')
    tools = os.path.join(root, 'tools')
    for tool in sorted(os.listdir(tools)):
        d = os.path.join(tools, tool)
        if not os.path.isdir(d):
            continue
        for name in sorted(os.listdir(d)):
            if name.endswith(('.h', '.cc')):
                units.append((f'tools/{tool}', base_folders | tool_uses.get(tool, set()), os.path.join(d, name)))
    # Folders with sources that no line names are a fault too: their
    # files would be built by nothing and checked by nothing.
    stray = []
    known = set(layers) | {u[0] for u in units}
    for rel in internal_sources:
        stray.append(f'{rel}: an internal folder holds headers only (its parent builds the sources)')
    for folder in internal:
        if not is_internal(folder) or os.path.dirname(folder) not in layers:
            stray.append(f'{folder}: a vendara_internal line must name the internal folder of a listed folder')
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        top = rel.split(os.sep)[0]
        if top in ('tests', 'bench', 'fuzz', 'build', 'build-sanitize', 'node_modules', '.git') or top.startswith('build') or top.startswith('.'):
            dirnames[:] = []
            continue
        if rel != '.' and any(f.endswith('.cc') for f in filenames) and rel.replace(os.sep, '/') not in known:
            stray.append(rel)
    passed = failed = 0
    for folder, allowed, path in units:
        bad = check_file(path, folder, allowed, layers, internal)
        if bad:
            failed += 1
            for n, inc, why in bad:
                print(f'{os.path.relpath(path, root)}:{n}: "{inc}": {why}')
        else:
            passed += 1
    for rel in stray:
        failed += 1
        print(f'{rel}: a folder with sources that cmake/layers.cmake does not list')
    print(f'{passed} passed, {failed} failed')
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
