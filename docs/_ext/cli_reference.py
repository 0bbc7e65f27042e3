"""The command line's reference, rendered from its argparse parser when the site is built, so the
page cannot drift from ``veskar --help``.

``.. cli-reference:: veskar.cli:build_parser`` calls the function and writes the program's usage,
then a section per subcommand: its summary, usage, description, options (with their defaults,
choices and the groups of which one is required) and epilog (the example).
"""

from __future__ import annotations

import argparse
import importlib
import re

from docutils import nodes
from docutils.parsers.rst import Directive

# Usage lines are wrapped at a fixed width: the page does not depend on the terminal of the build.
WIDTH = 90


def _formatter(parser: argparse.ArgumentParser) -> argparse.HelpFormatter:
    return argparse.HelpFormatter(prog=parser.prog, width=WIDTH)


def usage(parser: argparse.ArgumentParser) -> str:
    f = _formatter(parser)
    f.add_usage(parser.usage, parser._actions, parser._mutually_exclusive_groups)
    return f.format_help().strip()


def invocation(parser: argparse.ArgumentParser, action: argparse.Action) -> str:
    """``--bfile PREFIX``, ``-k K``, ``--covar-name COL [COL ...]``: how the option is written."""
    f = _formatter(parser)
    if not action.option_strings:
        return f._metavar_formatter(action, action.dest)(1)[0]
    if action.nargs == 0:
        return ", ".join(action.option_strings)
    args = f._format_args(action, action.dest.upper())
    return ", ".join(f"{o} {args}" for o in action.option_strings)


def _subcommands(parser: argparse.ArgumentParser) -> list[tuple[str, str, argparse.ArgumentParser]]:
    out = []
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            summaries = {a.dest: a.help or "" for a in action._choices_actions}
            for name, sub in action.choices.items():
                out.append((name, summaries.get(name, ""), sub))
    return out


# Option names in running text: set as literals, so that the typography pass leaves their
# double hyphen alone.
_OPTION = re.compile(r"(?<![\w-])(--[A-Za-z][\w-]*)")


def _paragraph(text: str) -> nodes.paragraph:
    para = nodes.paragraph(text)
    for i, part in enumerate(_OPTION.split(text)):
        if part:
            para += nodes.literal(part, part) if i % 2 else nodes.Text(part)
    return para


def _literal(text: str) -> nodes.literal_block:
    return nodes.literal_block(text, text)


def _options(parser: argparse.ArgumentParser) -> nodes.definition_list:
    f = _formatter(parser)
    groups = {}
    for group in parser._mutually_exclusive_groups:
        for a in group._group_actions:
            groups[id(a)] = group
    items = nodes.definition_list()
    for action in parser._actions:
        if isinstance(action, (argparse._HelpAction, argparse._SubParsersAction)) or action.help == argparse.SUPPRESS:
            continue
        notes = []
        help_text = f._expand_help(action) if action.help else ""
        if help_text:
            notes.append(help_text[0].upper() + help_text[1:] + ("" if help_text.endswith(".") else "."))
        if action.choices is not None:
            notes.append("One of: " + ", ".join(str(c) for c in action.choices) + ".")
        group = groups.get(id(action))
        if group is not None and len(group._group_actions) > 1:
            names = [o.option_strings[-1] for o in group._group_actions]
            if group.required:
                notes.append("One of " + ", ".join(names) + " is required.")
            else:
                notes.append("Not with " + ", ".join(n for n in names if n != action.option_strings[-1]) + ".")
        elif action.required or (group is not None and group.required):
            notes.append("Required.")
        # By identity: a default of 0 is shown, a flag's False is not.
        shown = not any(action.default is v for v in (None, False, True, argparse.SUPPRESS))
        if shown and action.nargs != 0 and not action.required:
            notes.append(f"Default: {action.default}.")
        term = nodes.term()
        term += nodes.literal(invocation(parser, action), invocation(parser, action))
        body = nodes.definition()
        body += _paragraph(" ".join(notes))
        items += nodes.definition_list_item("", term, body)
    return items


def parser_nodes(parser: argparse.ArgumentParser, document: nodes.document | None = None) -> list[nodes.Node]:
    """The reference of `parser`: its usage and options, then one section per subcommand."""
    out: list[nodes.Node] = []
    if parser.description:
        out.append(_paragraph(parser.description))
    out.append(_literal(usage(parser)))
    options = _options(parser)
    if len(options):
        out.append(options)
    for name, summary, sub in _subcommands(parser):
        title = f"{parser.prog} {name}"
        section = nodes.section(ids=[nodes.make_id(title)], names=[nodes.fully_normalize_name(title)])
        section += nodes.title(title, title)
        if summary:
            section += _paragraph(summary[0].upper() + summary[1:] + ".")
        if sub.description:
            section += _paragraph(sub.description)
        section += _literal(usage(sub))
        options = _options(sub)
        if len(options):
            section += options
        if sub.epilog:
            section += _literal(sub.epilog.strip())
        if document is not None:
            document.note_implicit_target(section)
        out.append(section)
    return out


class CliReference(Directive):
    required_arguments = 1

    def run(self) -> list[nodes.Node]:
        module, _, func = self.arguments[0].partition(":")
        parser = getattr(importlib.import_module(module), func)()
        return parser_nodes(parser, self.state.document)


def setup(app):
    app.add_directive("cli-reference", CliReference)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
