#!/usr/bin/env python3
"""An independent evaluator of binding expressions, written from the language's
grammar and value table, and a generator of random expressions for it.

Usage: input_expr_oracle.py COUNT SEED
Prints the fixed cases (FIXED), then COUNT random ones, one case per line: the expression, a tab, then either "ok <value>"
("nan" marks a case in which some step produced a non-number), or "err <message>".
Inputs: a = 0.25, b = 0.75, `Left X+` = 1, anything else 0.
"""
import math
import random
import sys

INPUTS = {"a": 0.25, "b": 0.75, "Left X+": 1.0}
LEVEL = {"|": 1, "^": 2, "&": 3, "<": 4, "=": 4, ">": 4, "+": 5, "-": 5, "*": 6, "/": 6}
ARITY = {"not": (1, 1), "if": (3, 3), "min": (2, 2), "max": (2, 2), "clamp": (3, 3), "abs": (1, 1),
         "sqrt": (1, 1), "pow": (2, 2), "sin": (1, 1), "cos": (1, 1), "tan": (1, 1), "deadzone": (2, 2),
         "timer": (1, 1), "toggle": (1, 2), "hold": (2, 2), "tap": (2, 3), "pulse": (2, 2), "smooth": (2, 3)}


class ParseError(Exception):
    pass


class Lexer:
    def __init__(self, text):
        self.t, self.i = text, 0
        self.error = None
        self.kind, self.val = "end", None

    def advance(self):
        t = self.t
        while self.i < len(t) and t[self.i] in " \t\n\v\f\r":
            self.i += 1
        if self.i >= len(t):
            self.kind, self.val = "end", None
            return
        c = t[self.i]
        if c == "`":
            j = t.find("`", self.i + 1)
            if j < 0:
                self.error = "unterminated ` in expression"
                self.kind, self.val = "end", None
                return
            self.kind, self.val = "input", t[self.i + 1:j]
            self.i = j + 1
        elif c.isascii() and (c.isdigit() or c == "."):
            j = self.i
            while j < len(t) and (t[j].isascii() and t[j].isdigit() or t[j] == "."):
                j += 1
            run = t[self.i:j]
            # The longest prefix that is a decimal number.
            k, seen_dot, digits = 0, False, False
            best = 0
            while k < len(run):
                if run[k] == ".":
                    if seen_dot:
                        break
                    seen_dot = True
                else:
                    digits = True
                k += 1
                if digits:
                    best = k
            self.kind, self.val = "num", float(run[:best]) if best else 0.0
            self.i = j
        elif c.isascii() and (c.isalpha() or c == "_"):
            j = self.i
            while j < len(t) and t[j].isascii() and (t[j].isalnum() or t[j] in "_ "):
                j += 1
            self.kind, self.val = "name", t[self.i:j].rstrip(" ")
            self.i = j
        elif c in ",()":
            self.kind, self.val = c, None
            self.i += 1
        elif c in "!&|^+-*/><=":
            self.kind, self.val = "op", c
            self.i += 1
        else:
            self.error = "unexpected character '" + c + "' in expression"
            self.kind, self.val = "end", None
            self.i += 1


def parse_binary(lx, minimum):
    left = parse_unary(lx)
    while lx.kind == "op" and LEVEL.get(lx.val, 0) >= max(minimum, 1):
        op = lx.val
        lx.advance()
        right = parse_binary(lx, LEVEL[op] + 1)
        left = ("bin", op, left, right)
    return left


def parse_unary(lx):
    if lx.error:
        raise ParseError(lx.error)
    if lx.kind == "input":
        v = lx.val
        lx.advance()
        return ("in", v)
    if lx.kind == "num":
        v = lx.val
        lx.advance()
        return ("num", v)
    if lx.kind == "name":
        name = lx.val
        lx.advance()
        if lx.kind != "(":
            return ("in", name)
        if name not in ARITY:
            raise ParseError("unknown function '" + name + "'")
        lx.advance()
        args = []
        if lx.kind == ")":
            lx.advance()
        else:
            while True:
                args.append(parse_binary(lx, 0))
                if lx.kind == ",":
                    lx.advance()
                    continue
                if lx.kind == ")":
                    lx.advance()
                    break
                raise ParseError("expected closing paren after " + name + " arguments")
        lo, hi = ARITY[name]
        if not lo <= len(args) <= hi:
            raise ParseError("%s takes %d to %d arguments" % (name, lo, hi))
        return ("call", name, args)
    if lx.kind == "op" and lx.val in "+!-":
        op = lx.val
        lx.advance()
        operand = parse_unary(lx)
        if op == "+":
            return operand
        if op == "!":
            return ("not", operand)
        return ("bin", "-", ("num", 0.0), operand)
    if lx.kind == "(":
        lx.advance()
        inner = parse_binary(lx, 0)
        if lx.kind != ")":
            raise ParseError("expected closing paren")
        lx.advance()
        return inner
    raise ParseError("expected start of expression")


def parse(text):
    if text.strip(" \t\r\n") == "":
        return None
    lx = Lexer(text)
    lx.advance()
    tree = parse_binary(lx, 0)
    if lx.error:
        raise ParseError(lx.error)
    if lx.kind != "end":
        raise ParseError("unexpected trailing input in expression")
    return tree


class Eval:
    def __init__(self):
        self.nan = False

    def note(self, v):
        if v != v:
            self.nan = True
        return v

    def ev(self, n):
        return self.note(self._ev(n))

    def _ev(self, n):
        k = n[0]
        if k == "num":
            return n[1]
        if k == "in":
            return INPUTS.get(n[1], 0.0)
        if k == "not":
            return 1.0 - self.ev(n[1])
        if k == "bin":
            a, b = self.ev(n[2]), self.ev(n[3])
            op = n[1]
            if op == "+":
                return a + b
            if op == "-":
                return a - b
            if op == "*":
                return mul(a, b)
            if op == "/":
                return 0.0 if b == 0 or b != b else div(a, b)
            if op == "&":
                return small(a, b)
            if op == "|":
                return big(a, b)
            if op == "^":
                return big(small(1 - a, b), small(1 - b, a))
            if op == ">":
                return 1.0 if a > b else 0.0
            if op == "<":
                return 1.0 if a < b else 0.0
            return 1.0 if a == b else 0.0
        name, args = n[1], n[2]
        if name == "if":
            return self.ev(args[1]) if self.ev(args[0]) > 0.5 else self.ev(args[2])
        v = [self.ev(x) for x in args]
        if name == "not":
            return 1.0 - v[0]
        if name == "min":
            return small(v[0], v[1])
        if name == "max":
            return big(v[0], v[1])
        if name == "clamp":
            lo, hi = small(v[1], v[2]), big(v[1], v[2])
            return lo if v[0] < lo else small(hi, v[0])
        if name == "abs":
            return abs(v[0])
        if name == "sqrt":
            return math.sqrt(v[0]) if v[0] >= 0 else float("nan")
        if name == "pow":
            return cpow(v[0], v[1])
        if name in ("sin", "cos", "tan"):
            try:
                return getattr(math, name)(v[0])
            except ValueError:
                return float("nan")
        if name == "deadzone":
            x, d = v
            g = 0.0 if d < 0 else small(d, 0.999)
            return math.copysign(big(abs(x) - g, 0.0) / (1 - g), x)
        raise AssertionError(name)


def small(a, b):
    # Inputs with a non-number are not compared (the case is marked), so any order will do.
    return b if b < a else a


def big(a, b):
    return b if a < b else a


def mul(a, b):
    return a * b


def div(a, b):
    try:
        return a / b
    except ZeroDivisionError:
        return 0.0


def cpow(x, y):
    try:
        return math.pow(x, y)
    except OverflowError:
        odd = float(y).is_integer() and int(y) % 2 == 1
        return -math.inf if x < 0 and odd else math.inf
    except ValueError:
        if x == 0:
            odd = float(y).is_integer() and int(y) % 2 == 1
            return math.copysign(math.inf, x) if odd else math.inf
        return float("nan")


STATELESS = ["not", "if", "min", "max", "clamp", "abs", "sqrt", "pow", "sin", "cos", "tan", "deadzone"]


def gen(r, depth):
    if depth <= 0 or r.random() < 0.25:
        c = r.random()
        if c < 0.55:
            return r.choice(["0", "1", "2", "0.5", "3.25", ".75", "10", "1.2.3", "7"])
        if c < 0.8:
            return r.choice(["a", "b", "`Left X+`", "Button A", "zz"])
        return "(" + gen(r, depth - 1) + ")"
    c = r.random()
    if c < 0.45:
        op = r.choice(list(LEVEL))
        sp = r.choice(["", " "])
        return gen(r, depth - 1) + sp + op + sp + gen(r, depth - 1)
    if c < 0.6:
        return r.choice(["!", "-", "+"]) + gen(r, depth - 1)
    f = r.choice(STATELESS)
    lo, _ = ARITY[f]
    return f + "(" + ", ".join(gen(r, depth - 1) for _ in range(lo)) + ")"


def mutate(r, text):
    c = r.random()
    i = r.randrange(len(text) + 1)
    if c < 0.3:
        return text[:i] + r.choice(["$", "`", "(", ")", ",", "==", "!", "foo(1)", "abs()"]) + text[i:]
    if c < 0.6 and text:
        return text[:i] + text[i + 1:]
    return text + r.choice([")", " ! a", "$", " max(a, b", " (", "sqrt(1, 2)"])


# Numbers past the double range: 400 digits, the same compared, 400 places after the point.
FIXED = ["1" * 400, "1" * 400 + " > 0.5", "0." + "0" * 399 + "1"]


def main():
    count, seed = int(sys.argv[1]), int(sys.argv[2])
    r = random.Random(seed)
    for i in range(len(FIXED) + count):
        if i < len(FIXED):
            text = FIXED[i]
        else:
            text = gen(r, r.randint(1, 5))
            if r.random() < 0.2:
                text = mutate(r, text)
        try:
            tree = parse(text)
        except ParseError as e:
            print(text + "\terr " + str(e))
            continue
        e = Eval()
        v = e.ev(tree) if tree is not None else 0.0
        print(text + "\tok " + ("nan" if e.nan else repr(v)))


if __name__ == "__main__":
    main()
