"""The command line's reference page, rendered from the argparse parser: every subcommand gets its
section, every option its entry with what argparse knows of it (required, choices, default, the
groups it belongs to), and the usage and example are argparse's own text."""
import argparse
import pathlib
import re
import sys

import pytest
from docutils import nodes

from veskar.cli import build_parser

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "docs" / "_ext"))
import cli_reference


def sections(parser):
    return {s[0].astext(): s for s in cli_reference.parser_nodes(parser) if isinstance(s, nodes.section)}


def entries(section):
    """Option as written -> its description."""
    out = {}
    for item in section.findall(nodes.definition_list_item):
        out[item[0].astext()] = item[1].astext()
    return out


def test_every_command_and_option_of_the_real_parser_is_listed():
    parser = build_parser()
    subs = next(a for a in parser._actions if isinstance(a, argparse._SubParsersAction)).choices
    found = sections(parser)
    assert sorted(found) == sorted(f"veskar {name}" for name in subs)
    for name, sub in subs.items():
        listed = " ".join(entries(found[f"veskar {name}"]))
        for action in sub._actions:
            if isinstance(action, argparse._HelpAction):
                continue
            for option in action.option_strings:
                assert option in listed.split(" ") or f"{option}," in listed, (name, option)
        text = found[f"veskar {name}"].astext()
        assert f"usage: veskar {name}" in text
        assert sub.epilog.strip() in text


def test_entries_say_what_argparse_knows():
    parser = argparse.ArgumentParser(prog="tool", description="A tool.")
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("run", help="run something", epilog="example:\n  tool run --in x --out y")
    g = p.add_mutually_exclusive_group(required=True)
    g.add_argument("--in", metavar="FILE", help="input file")
    g.add_argument("--vcf", metavar="FILE")
    h = p.add_mutually_exclusive_group()
    h.add_argument("--workers", type=int, default=0, metavar="N", help="workers")
    h.add_argument("--scheduler", metavar="ADDRESS")
    p.add_argument("--model", choices=["glm", "lmm"], default="glm")
    p.add_argument("--names", nargs="+", metavar="COL", help="columns (%(default)s by default)")
    p.add_argument("--out", required=True, metavar="PREFIX", help="prefix of the outputs")
    p.add_argument("--plot", action="store_true", help="draw")
    p.add_argument("-k", type=int, default=10, metavar="K", help="components")
    alone = p.add_mutually_exclusive_group(required=True)
    alone.add_argument("--bfile", metavar="PREFIX")

    found = sections(parser)
    assert list(found) == ["tool run"]
    e = entries(found["tool run"])
    assert e == {
        "--in FILE": "Input file. One of --in, --vcf is required.",
        "--vcf FILE": "One of --in, --vcf is required.",
        "--workers N": "Workers. Not with --scheduler. Default: 0.",
        "--scheduler ADDRESS": "Not with --workers.",
        "--model {glm,lmm}": "One of: glm, lmm. Default: glm.",
        "--names COL [COL ...]": "Columns (None by default).",
        "--out PREFIX": "Prefix of the outputs. Required.",
        "--plot": "Draw.",
        "-k K": "Components. Default: 10.",
        "--bfile PREFIX": "Required.",
    }
    text = found["tool run"].astext()
    assert "Run something." in text
    assert "example:\n  tool run --in x --out y" in text
    # argparse's own usage line, wrapped at the page's width whatever the terminal
    assert cli_reference.usage(p) in text
    assert text.count("usage: tool run") == 1


@pytest.mark.parametrize("columns", ["40", "200"])
def test_usage_does_not_depend_on_the_terminal(monkeypatch, columns):
    wide = cli_reference.usage(build_parser())
    monkeypatch.setenv("COLUMNS", columns)
    assert cli_reference.usage(build_parser()) == wide


def test_option_names_in_running_text_are_literals():
    """Outside literals the typography pass would turn their double hyphen into a dash."""
    para = cli_reference._paragraph("Output format (from --out's name otherwise). Not with --scheduler, -k.")
    assert [n.astext() for n in para.findall(nodes.literal)] == ["--out", "--scheduler"]
    assert para.astext() == "Output format (from --out's name otherwise). Not with --scheduler, -k."


def test_the_page_lists_the_exit_codes_the_command_returns():
    from veskar import cli

    text = (pathlib.Path(__file__).resolve().parents[2] / "docs" / "cli.rst").read_text()
    table = text.split("Exit codes and the log", 1)[1].split("\n\n", 2)[1]
    codes = {int(m) for m in re.findall(r"^(\d+) ", table, re.M)}
    assert codes == {0, cli.EXIT_DATA, cli.EXIT_USAGE, cli.EXIT_INTERRUPT}
