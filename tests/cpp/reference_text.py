"""Text of the generated reference headers, shared by the gen_*_reference.py scripts."""

WIDTH = 120  # the column limit of the C++ sources


def braced(items):
    """A C++ brace list of the given literal texts, wrapped within WIDTH columns.

    Short lists stay on one line ("{1.0, 2.0}"); longer ones put their items on
    indented lines after the opening brace, so that the declaration that holds
    the list stays short too.
    """
    items = list(items)
    one = "{" + ", ".join(items) + "}"
    if len(one) <= 60:
        return one
    lines, line = [], ""
    for item in items:
        piece = item + ","
        if line and len(line) + 1 + len(piece) > WIDTH - 8:
            lines.append(line)
            line = piece
        else:
            line = piece if not line else line + " " + piece
    lines.append(line[:-1])  # no comma after the last item
    return "{\n" + "\n".join("    " + text for text in lines) + "}"
