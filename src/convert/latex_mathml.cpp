// A recursive-descent LaTeX parser that writes presentation MathML.
#include "convert/latex_mathml.h"

#include <QHash>
#include <QStringList>
#include <QVector>

#include <functional>
#include <stdexcept>

namespace {

// Every rejection inside the parser is thrown as this type, from fail or fail_static, and unwinds
// straight to latex_to_mathml, which turns it into an error text. Nothing in between catches it,
// so a formula converts as a whole or not at all.
struct LatexError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The kind decides how parse_command writes a symbol. Ident follows the current font command,
// while IdentUpright ignores it and is written as normal. BigOp and LimFunc put their scripts
// under and over, whereas IntOp and Func keep them at the side. Op is also the one kind that
// read_delimiter accepts after \left or \big, so moving an entry to another kind changes where it
// may be used.
enum class SymKind { Ident, IdentUpright, Op, BigOp, IntOp, Func, LimFunc };

struct Sym {
  // Picks the branch in parse_command's switch; the text alone says nothing about font or script
  // placement.
  SymKind kind;
  const char* text;  // UTF-8
};

// The table is built once, on first use, and only read afterwards; the language makes that first
// initialisation of a function-local static thread-safe. parse_command looks here before it tests
// its own command names, so a name entered in this table wins over a branch further down.
const QHash<QString, Sym>& symbols() {
  static const QHash<QString, Sym> table = [] {
    QHash<QString, Sym> t;
    auto id = [&](const char* n, const char* s) { t.insert(QString::fromLatin1(n), {SymKind::Ident, s}); };
    auto up = [&](const char* n, const char* s) { t.insert(QString::fromLatin1(n), {SymKind::IdentUpright, s}); };
    // An entry made with op becomes a plain operator in a formula and also a legal delimiter:
    // \langle works alone and after \left without being listed twice.
    auto op = [&](const char* n, const char* s) { t.insert(QString::fromLatin1(n), {SymKind::Op, s}); };
    // Greek
    id("alpha", "α"); id("beta", "β"); id("gamma", "γ"); id("delta", "δ"); id("epsilon", "ϵ");
    id("varepsilon", "ε"); id("zeta", "ζ"); id("eta", "η"); id("theta", "θ"); id("vartheta", "ϑ");
    id("iota", "ι"); id("kappa", "κ"); id("varkappa", "ϰ"); id("lambda", "λ"); id("mu", "μ"); id("nu", "ν");
    id("xi", "ξ"); id("omicron", "ο"); id("pi", "π"); id("varpi", "ϖ"); id("rho", "ρ"); id("varrho", "ϱ");
    id("sigma", "σ"); id("varsigma", "ς"); id("tau", "τ"); id("upsilon", "υ"); id("phi", "ϕ");
    id("varphi", "φ"); id("chi", "χ"); id("psi", "ψ"); id("omega", "ω");
    up("Gamma", "Γ"); up("Delta", "Δ"); up("Theta", "Θ"); up("Lambda", "Λ"); up("Xi", "Ξ"); up("Pi", "Π");
    up("Sigma", "Σ"); up("Upsilon", "Υ"); up("Phi", "Φ"); up("Psi", "Ψ"); up("Omega", "Ω");
    up("varGamma", "Γ"); up("varDelta", "Δ"); up("varTheta", "Θ"); up("varLambda", "Λ"); up("varPi", "Π");
    up("varSigma", "Σ"); up("varPhi", "Φ"); up("varPsi", "Ψ"); up("varOmega", "Ω");
    // Letter-like symbols
    id("infty", "∞"); id("partial", "∂"); id("nabla", "∇"); id("hbar", "ℏ"); id("hslash", "ℏ"); id("ell", "ℓ");
    id("emptyset", "∅"); id("varnothing", "∅"); id("aleph", "ℵ"); id("beth", "ℶ"); id("Re", "ℜ"); id("Im", "ℑ");
    id("wp", "℘"); id("imath", "ı"); id("jmath", "ȷ"); id("angle", "∠"); id("measuredangle", "∡");
    id("triangle", "△"); id("square", "□"); id("Box", "□"); id("degree", "°"); id("top", "⊤"); id("bot", "⊥");
    id("mho", "℧"); id("complement", "∁"); id("eth", "ð"); id("diamondsuit", "♢"); id("heartsuit", "♡");
    id("textdegree", "°"); id("S", "§"); id("P", "¶"); id("AA", "Å"); id("aa", "å"); id("o", "ø"); id("O", "Ø");
    id("ss", "ß"); id("permil", "‰"); id("textperthousand", "‰"); id("yen", "¥"); id("pounds", "£");
    id("clubsuit", "♣"); id("spadesuit", "♠"); id("checkmark", "✓"); id("dagger", "†"); id("ddagger", "‡");
    // Binary operators and relations
    op("times", "×"); op("cdot", "⋅"); op("pm", "±"); op("mp", "∓"); op("div", "÷"); op("ast", "∗");
    op("star", "⋆"); op("circ", "∘"); op("bullet", "∙"); op("oplus", "⊕"); op("ominus", "⊖"); op("otimes", "⊗");
    op("oslash", "⊘"); op("odot", "⊙"); op("cup", "∪"); op("cap", "∩"); op("sqcup", "⊔"); op("sqcap", "⊓");
    op("wedge", "∧"); op("land", "∧"); op("vee", "∨"); op("lor", "∨"); op("setminus", "∖"); op("smallsetminus", "∖");
    op("uplus", "⊎"); op("wr", "≀"); op("diamond", "⋄"); op("bigtriangleup", "△"); op("bigtriangledown", "▽");
    op("triangleleft", "◃"); op("triangleright", "▹"); op("amalg", "⨿"); op("dotplus", "∔"); op("ltimes", "⋉");
    op("rtimes", "⋊"); op("cdotp", "⋅"); op("centerdot", "⋅");
    op("leq", "≤"); op("le", "≤"); op("geq", "≥"); op("ge", "≥"); op("neq", "≠"); op("ne", "≠");
    op("leqslant", "⩽"); op("geqslant", "⩾"); op("ll", "≪"); op("gg", "≫"); op("lll", "⋘"); op("ggg", "⋙");
    op("approx", "≈"); op("approxeq", "≊"); op("equiv", "≡"); op("sim", "∼"); op("simeq", "≃"); op("cong", "≅");
    op("propto", "∝"); op("asymp", "≍"); op("doteq", "≐"); op("triangleq", "≜"); op("lesssim", "≲");
    op("gtrsim", "≳"); op("prec", "≺"); op("succ", "≻"); op("preceq", "⪯"); op("succeq", "⪰");
    op("in", "∈"); op("notin", "∉"); op("ni", "∋"); op("owns", "∋"); op("subset", "⊂"); op("supset", "⊃");
    op("subseteq", "⊆"); op("supseteq", "⊇"); op("subsetneq", "⊊"); op("supsetneq", "⊋"); op("nsubseteq", "⊈");
    op("subsetneqq", "⫋"); op("supsetneqq", "⫌"); op("nsupseteq", "⊉");
    op("nleq", "≰"); op("ngeq", "≱"); op("nless", "≮"); op("ngtr", "≯"); op("nsim", "≁");
    op("ncong", "≇"); op("nequiv", "≢"); op("nsubset", "⊄"); op("nsupset", "⊅");
    op("sqsubseteq", "⊑"); op("sqsupseteq", "⊒"); op("perp", "⊥"); op("parallel", "∥"); op("nparallel", "∦");
    op("mid", "∣"); op("nmid", "∤"); op("vdash", "⊢"); op("dashv", "⊣"); op("models", "⊨"); op("vDash", "⊨");
    op("forall", "∀"); op("exists", "∃"); op("nexists", "∄"); op("neg", "¬"); op("lnot", "¬");
    op("therefore", "∴"); op("because", "∵"); op("colon", ":"); op("bowtie", "⋈"); op("smile", "⌣");
    op("frown", "⌢");
    // Arrows
    op("to", "→"); op("rightarrow", "→"); op("leftarrow", "←"); op("gets", "←"); op("leftrightarrow", "↔");
    op("Rightarrow", "⇒"); op("Leftarrow", "⇐"); op("Leftrightarrow", "⇔"); op("implies", "⟹");
    op("impliedby", "⟸"); op("iff", "⟺"); op("mapsto", "↦"); op("longmapsto", "⟼"); op("longrightarrow", "⟶");
    op("longleftarrow", "⟵"); op("Longrightarrow", "⟹"); op("Longleftarrow", "⟸"); op("longleftrightarrow", "⟷");
    op("Longleftrightarrow", "⟺"); op("uparrow", "↑"); op("downarrow", "↓"); op("updownarrow", "↕");
    op("Uparrow", "⇑"); op("Downarrow", "⇓"); op("nearrow", "↗"); op("searrow", "↘"); op("swarrow", "↙");
    op("nwarrow", "↖"); op("hookrightarrow", "↪"); op("hookleftarrow", "↩"); op("rightleftharpoons", "⇌");
    op("leftrightharpoons", "⇋"); op("rightharpoonup", "⇀"); op("leftharpoonup", "↼"); op("leadsto", "⇝");
    op("nrightarrow", "↛"); op("nleftarrow", "↚"); op("circlearrowleft", "↺"); op("circlearrowright", "↻");
    // Dots and delimiters
    op("ldots", "…"); op("dots", "…"); op("dotsc", "…"); op("dotsb", "⋯"); op("dotsm", "⋯"); op("cdots", "⋯");
    op("vdots", "⋮"); op("ddots", "⋱"); op("iddots", "⋰"); op("prime", "′");
    op("langle", "⟨"); op("rangle", "⟩"); op("lfloor", "⌊"); op("rfloor", "⌋"); op("lceil", "⌈"); op("rceil", "⌉");
    op("lbrace", "{"); op("rbrace", "}"); op("lbrack", "["); op("rbrack", "]"); op("vert", "|"); op("Vert", "‖");
    op("lvert", "|"); op("rvert", "|"); op("lVert", "‖"); op("rVert", "‖"); op("backslash", "\\");
    op("lgroup", "⟮"); op("rgroup", "⟯"); op("ulcorner", "⌜"); op("urcorner", "⌝");
    // Big operators
    auto big = [&](const char* n, const char* s) { t.insert(QString::fromLatin1(n), {SymKind::BigOp, s}); };
    auto integral = [&](const char* n, const char* s) { t.insert(QString::fromLatin1(n), {SymKind::IntOp, s}); };
    big("sum", "∑"); big("prod", "∏"); big("coprod", "∐"); big("bigcup", "⋃"); big("bigcap", "⋂");
    big("bigoplus", "⨁"); big("bigotimes", "⨂"); big("bigodot", "⨀"); big("bigvee", "⋁"); big("bigwedge", "⋀");
    big("biguplus", "⨄"); big("bigsqcup", "⨆");
    integral("int", "∫"); integral("iint", "∬"); integral("iiint", "∭"); integral("oint", "∮");
    integral("oiint", "∯"); integral("intop", "∫"); integral("smallint", "∫");
    // Named functions
    for (const char* f : {"sin", "cos", "tan", "cot", "sec", "csc", "arcsin", "arccos", "arctan", "arccot", "sinh",
                          "cosh", "tanh", "coth", "sech", "csch", "log", "ln", "lg", "exp", "dim", "ker", "deg", "arg",
                          "hom", "sgn", "tg", "ctg", "arctg", "sh", "ch", "th", "cth", "Tr", "tr", "rank", "diag"})
      t.insert(QString::fromLatin1(f), {SymKind::Func, f});
    // The function name doubles as the displayed text here. Being LimFunc, these take their
    // subscript underneath, as in \max_{x}, where the Func names above would carry it at the side.
    for (const char* f : {"lim", "max", "min", "sup", "inf", "limsup", "liminf", "det", "gcd", "lcm", "Pr", "argmax",
                          "argmin"})
      t.insert(QString::fromLatin1(f), {SymKind::LimFunc, f});
    // QHash::insert replaces the value of an existing key, so these four lines override the text
    // just set by the loop: \limsup is shown as "lim sup" with a space. They have to stay after
    // the loop, or the unspaced name would win.
    t.insert(QStringLiteral("limsup"), {SymKind::LimFunc, "lim sup"});
    t.insert(QStringLiteral("liminf"), {SymKind::LimFunc, "lim inf"});
    t.insert(QStringLiteral("argmax"), {SymKind::LimFunc, "arg max"});
    t.insert(QStringLiteral("argmin"), {SymKind::LimFunc, "arg min"});
    return t;
  }();
  return table;
}

// What parse_command needs to place a mark on its argument. The mark is UTF-8 text, stretchy lets
// it grow with the base as \widehat does and \hat does not, and under selects munder instead of
// mover.
struct Accent {
  const char* mark;
  bool stretchy;
  bool under;
};

const QHash<QString, Accent>& accents() {
  static const QHash<QString, Accent> table = {
      {QStringLiteral("hat"), {"^", false, false}},          {QStringLiteral("widehat"), {"^", true, false}},
      {QStringLiteral("check"), {"ˇ", false, false}},        {QStringLiteral("widecheck"), {"ˇ", true, false}},
      {QStringLiteral("tilde"), {"~", false, false}},        {QStringLiteral("widetilde"), {"~", true, false}},
      {QStringLiteral("acute"), {"´", false, false}},        {QStringLiteral("grave"), {"`", false, false}},
      {QStringLiteral("dot"), {"˙", false, false}},          {QStringLiteral("ddot"), {"¨", false, false}},
      {QStringLiteral("dddot"), {"⃛", false, false}},        {QStringLiteral("breve"), {"˘", false, false}},
      {QStringLiteral("bar"), {"¯", false, false}},          {QStringLiteral("vec"), {"→", false, false}},
      {QStringLiteral("mathring"), {"˚", false, false}},     {QStringLiteral("overline"), {"¯", true, false}},
      {QStringLiteral("overrightarrow"), {"→", true, false}}, {QStringLiteral("overleftarrow"), {"←", true, false}},
      {QStringLiteral("overleftrightarrow"), {"↔", true, false}},
      {QStringLiteral("underline"), {"_", true, true}},      {QStringLiteral("underrightarrow"), {"→", true, true}},
      {QStringLiteral("underleftarrow"), {"←", true, true}},
  };
  return table;
}

// Maps a font command to the mathvariant value used while its argument is parsed. The value
// "normal" has a second effect: parse_atom then joins adjacent ASCII letters into one identifier.
// The empty value of \mathnormal removes the attribute, so its argument returns to the default
// look even inside \mathbf.
const QHash<QString, QString>& font_variants() {
  static const QHash<QString, QString> table = {
      {QStringLiteral("mathrm"), QStringLiteral("normal")},       {QStringLiteral("mathup"), QStringLiteral("normal")},
      {QStringLiteral("rm"), QStringLiteral("normal")},           {QStringLiteral("mathbf"), QStringLiteral("bold")},
      {QStringLiteral("bf"), QStringLiteral("bold")},             {QStringLiteral("mathit"), QStringLiteral("italic")},
      {QStringLiteral("it"), QStringLiteral("italic")},           {QStringLiteral("mathbb"), QStringLiteral("double-struck")},
      {QStringLiteral("Bbb"), QStringLiteral("double-struck")},   {QStringLiteral("mathcal"), QStringLiteral("script")},
      {QStringLiteral("mathscr"), QStringLiteral("script")},      {QStringLiteral("mathfrak"), QStringLiteral("fraktur")},
      {QStringLiteral("mathsf"), QStringLiteral("sans-serif")},   {QStringLiteral("mathtt"), QStringLiteral("monospace")},
      {QStringLiteral("boldsymbol"), QStringLiteral("bold-italic")}, {QStringLiteral("bm"), QStringLiteral("bold-italic")},
      {QStringLiteral("pmb"), QStringLiteral("bold-italic")},     {QStringLiteral("operatorname"), QStringLiteral("normal")},
      {QStringLiteral("mathnormal"), QStringLiteral("")},
  };
  return table;
}

// Goes character by character, so an ampersand it has just written is not escaped again. The
// double quote is covered because attribute values in this code stand in double quotes; the single
// quote is left as it is. Text must pass through here exactly once: already escaped input would
// turn "&lt;" into "&amp;lt;".
QString esc(const QString& s) {
  QString out;
  out.reserve(s.size());
  for (const QChar c : s) {
    switch (c.unicode()) {
      case '&': out += QLatin1String("&amp;"); break;
      case '<': out += QLatin1String("&lt;"); break;
      case '>': out += QLatin1String("&gt;"); break;
      case '"': out += QLatin1String("&quot;"); break;
      default: out += c;
    }
  }
  return out;
}

// The content is inserted as it stands and must already be MathML or escaped text. The attributes
// are glued straight to the tag name, so a non-empty attrs string has to begin with a space, as
// the callers' strings do.
QString el(const char* tag, const QString& content, const QString& attrs = QString()) {
  const QString t = QString::fromLatin1(tag);
  return QLatin1Char('<') + t + attrs + QLatin1Char('>') + content + QLatin1String("</") + t + QLatin1Char('>');
}

// Escapes its text, unlike el, so callers pass plain characters. Handing it an entity such as
// "&#xA0;" would show the entity's letters, which is why the non-breaking spaces below are written
// as literal mtext strings.
QString mo(const QString& text, const QString& attrs = QString()) { return el("mo", esc(text), attrs); }

// One parsed element and what a following script needs to know about it.
struct Item {
  QString xml;
  // Set for sums, limit-like functions, braces and \mathop, and changed by \limits and \nolimits.
  // parse_scripts reads it to choose between munder, mover and munderover on one side and msub,
  // msup and msubsup on the other.
  bool limits = false;  // scripts go under and over
};

// Elements such as mfrac and msup take a fixed number of children, so several items are wrapped to
// count as one child. A lone item goes out without the extra mrow, and an empty list gives an
// empty mrow, which still fills its place.
QString row(const QVector<Item>& items) {
  if (items.size() == 1) return items[0].xml;
  QString out = QStringLiteral("<mrow>");
  for (const Item& it : items) out += it.xml;
  return out + QStringLiteral("</mrow>");
}

QString mspace(const char* width) { return QStringLiteral("<mspace width=\"%1\"/>").arg(QLatin1String(width)); }

// Bits that are combined into the mask given to parse_sequence. A nested sequence replaces the
// mask rather than adding to it, so inside \left...\right only \right ends the sequence: an "&"
// there is rejected even when the whole stands in a table cell.
enum Stop : unsigned {
  STOP_NONE = 0,
  STOP_BRACE = 1,    // "}"
  STOP_BRACKET = 2,  // "]" (optional argument)
  STOP_RIGHT = 4,    // \right
  STOP_TABLE = 8,    // "&", "\\" and \end
};

// The cells of a table as parsed, before it is written.
struct Table {
  // Each cell is finished MathML, or an empty string for a blank cell. Rows may differ in length;
  // nothing pads them.
  QVector<QVector<QString>> rows;
  // Lets parse_top tell a plain formula from a table. Without a separator the single cell is used
  // directly, so an ordinary formula is not wrapped in a one-cell mtable.
  bool has_cells = false;  // saw "&" or "\\"
};

// The parser makes one pass over the text and builds MathML strings on the way back up, with no
// syntax tree in between. parse_table_body splits rows and cells, parse_sequence reads the items
// of a cell or group, parse_atom and parse_command read one item, and parse_scripts attaches what
// follows it. All share pos_, which moves only forward, so a helper that looks ahead must not
// change it. An object serves one formula: nothing resets its state after a parse or a failure.
class Parser {
 public:
  // Keeps a reference, not a copy, so the string must outlive the parser. latex_to_mathml meets
  // this by passing on its own parameter.
  explicit Parser(const QString& s) : s_(s) {}

  QString parse_top() {
    Table table;
    parse_table_body(table, STOP_NONE, QString());
    if (pos_ < s_.size()) fail("unexpected input");
    QString body;
    if (!table.has_cells) {
      body = table.rows.isEmpty() || table.rows[0].isEmpty() ? QStringLiteral("<mrow></mrow>") : table.rows[0][0];
    } else {
      // Rows and "&" without an environment: aligned when there are columns, else gathered.
      int cols = 0;
      // The widest row sets the column count, since rows can be of unequal length. The cast gives
      // std::max two ints, whatever integer type the container's size has.
      for (const auto& r : table.rows) cols = std::max(cols, static_cast<int>(r.size()));
      body = cols > 1 ? write_table(table, aligned_attrs(cols)) : write_table(table, QString());
    }
    // The root is marked inline for every formula, because the parser is given only the TeX and
    // not whether it is a display formula. Display style inside comes from attributes such as the
    // ones aligned_attrs adds.
    return QStringLiteral("<math xmlns=\"http://www.w3.org/1998/Math/MathML\" display=\"inline\">") + body +
           QStringLiteral("</math>");
  }

 private:
  const QString& s_;
  // Index in UTF-16 units, not characters: a code point outside the basic plane takes two steps.
  // The positions in error texts count the same way.
  int pos_ = 0;
  // Counts nested guarded calls, not braces. In "{a}" the braces add two levels, one for
  // parse_atom and one for parse_sequence; an argument in braces, as in \frac{a}{b}, adds three,
  // because parse_argument holds a guard as well.
  int depth_ = 0;
  QString variant_;  // mathvariant of the enclosing font command
  // Kept as a member for \color alone, which sits several calls below parse_sequence and has to
  // read on to the same stop as the sequence it stands in.
  unsigned stops_ = STOP_NONE;  // the stops of the sequence being parsed

  // Reports where reading had got to, not where the faulty construct began. For "\foo" the name
  // has already been consumed, so the text is "unknown command at 4". The noreturn mark is what
  // lets functions that return a value end with a call to fail.
  [[noreturn]] void fail(const char* what) const {
    throw LatexError(std::string(what) + " at " + std::to_string(pos_));
  }

  // Bounds the recursion so that deeply nested input ends in an error instead of exhausting the
  // stack. If the constructor throws, its destructor does not run and depth_ stays one too high,
  // which has no effect because the parser is dropped after a failure. A new method that can
  // recurse should hold one too.
  struct DepthGuard {
    Parser& p;
    explicit DepthGuard(Parser& parser) : p(parser) {
      if (++p.depth_ > LATEX_MATHML_MAX_DEPTH) p.fail("nesting too deep");
    }
    ~DepthGuard() { --p.depth_; }
  };

  bool at_end() const { return pos_ >= s_.size(); }
  // Past the end it gives a null QChar, which equals none of the characters it is compared with,
  // so callers may test peek() without asking at_end() first.
  QChar peek(int ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : QChar(); }

  void skip_spaces() {
    while (!at_end() && s_[pos_].isSpace()) ++pos_;
  }

  // Reads the command name after a backslash at pos_ (without moving when `consume` is false).
  QString command_at(int at, int* end) const {
    // The argument at is the index of the backslash, and pos_ is not touched; *end receives the
    // index just behind the name. A run of ASCII letters forms one name, otherwise a single unit
    // does: "\frac12" gives "frac" with the digits left over, and "\," gives ",". Blanks after the
    // name are not skipped. An empty name means the backslash was the last character.
    int i = at + 1;
    if (i >= s_.size()) {
      *end = i;
      return QString();
    }
    if (s_[i].unicode() < 128 && s_[i].isLetter()) {
      while (i < s_.size() && s_[i].unicode() < 128 && s_[i].isLetter()) ++i;
      *end = i;
      return s_.mid(at + 1, i - at - 1);
    }
    *end = i + 1;
    return s_.mid(i, 1);
  }

  // Compares the complete name, so a command that merely starts with the same letters does not
  // match, and leaves pos_ where it is.
  bool at_command(const char* name) const {
    if (peek() != QLatin1Char('\\')) return false;
    int end = 0;
    return command_at(pos_, &end) == QLatin1String(name);
  }

  QString read_command() {
    int end = 0;
    const QString name = command_at(pos_, &end);
    pos_ = end;
    if (name.isEmpty()) fail("lone backslash");
    return name;
  }

  // Reads "{...}" as plain text (for \text, \begin names, colours, lengths).
  QString read_raw_group() {
    skip_spaces();
    if (peek() != QLatin1Char('{')) fail("expected {");
    int level = 0;
    // Points at the opening brace, which explains the arithmetic on return: for "{ab}" at 0, pos_
    // is 4 after the closing brace, and mid(1, 4 - 0 - 2) yields "ab".
    const int start = pos_;
    while (!at_end()) {
      const QChar c = s_[pos_];
      if (c == QLatin1Char('\\') && pos_ + 1 < s_.size()) {
        // Stepping over the backslash together with the next character keeps "\}" from closing the
        // group and "\{" from opening one. Both characters stay in the returned text; text_content
        // strips the backslash later for the callers that display it.
        pos_ += 2;
        continue;
      }
      if (c == QLatin1Char('{')) {
        // This loop does not recurse, but it applies the same constant to the braces it counts,
        // independently of depth_.
        if (++level > LATEX_MATHML_MAX_DEPTH) fail("nesting too deep");
      } else if (c == QLatin1Char('}')) {
        if (--level == 0) {
          ++pos_;
          return s_.mid(start + 1, pos_ - start - 2);
        }
      }
      ++pos_;
    }
    fail("unbalanced braces");
  }

  // Blanks are skipped even when no bracket follows. An absent argument and an empty "[]" both
  // come back as an empty string, which is enough here because the callers only want the text out
  // of the way. The first "]" closes it; brackets are not counted.
  QString read_optional_raw() {
    skip_spaces();
    if (peek() != QLatin1Char('[')) return QString();
    const int close = s_.indexOf(QLatin1Char(']'), pos_);
    if (close < 0) fail("unclosed [");
    const QString inner = s_.mid(pos_ + 1, close - pos_ - 1);
    pos_ = close + 1;
    return inner;
  }

  // Parses items up to a stop; the stop itself is left for the caller.
  QVector<Item> parse_sequence(unsigned stops) {
    DepthGuard guard(*this);
    struct StopsGuard {
      unsigned& slot;
      unsigned saved;
      ~StopsGuard() { slot = saved; }
    } stops_guard{stops_, stops_};
    // The guard above puts the previous mask back on every way out, so after a nested group
    // closes, a later \color in the outer sequence again sees the outer stops.
    stops_ = stops;
    QVector<Item> items;
    while (true) {
      skip_spaces();
      if (at_end()) {
        // The end of input is an error only while a closing brace, bracket or \right is awaited.
        // With table stops alone it is a normal end, and parse_environment itself notices that no
        // \end followed.
        if (stops & (STOP_BRACE | STOP_BRACKET | STOP_RIGHT)) fail("unexpected end of formula");
        break;
      }
      const QChar c = peek();
      if (c == QLatin1Char('}')) {
        if (stops & STOP_BRACE) break;
        fail("unbalanced braces");
      }
      // Without STOP_BRACKET a "]" is an ordinary character and goes on to parse_atom, so
      // intervals such as "[0,1]" need no special care.
      if (c == QLatin1Char(']') && (stops & STOP_BRACKET)) break;
      if (c == QLatin1Char('&')) {
        if (stops & STOP_TABLE) break;
        fail("misplaced &");
      }
      if (c == QLatin1Char('\\')) {
        int end = 0;
        // Only looks at the name: the stops must remain unread for the caller, and other commands
        // are read again by parse_command.
        const QString name = command_at(pos_, &end);
        if (name == QLatin1String("\\") || name == QLatin1String("cr") || name == QLatin1String("newline") ||
            name == QLatin1String("end")) {
          if (stops & STOP_TABLE) break;
          fail("misplaced row break or \\end");
        }
        if (name == QLatin1String("right")) {
          if (stops & STOP_RIGHT) break;
          fail("\\right without \\left");
        }
        // parse_scripts takes a \limits that directly follows an atom, so this branch meets the
        // ones at the start of a sequence or after an atom that wrote nothing. Either way no
        // output is produced.
        if (name == QLatin1String("limits") || name == QLatin1String("nolimits")) {
          pos_ = end;
          if (!items.isEmpty()) items.last().limits = name == QLatin1String("limits");
          continue;
        }
      }
      if (c == QLatin1Char('^') || c == QLatin1Char('_')) {
        // A script with nothing before it gets an empty base.
        Item base;
        base.xml = QStringLiteral("<mrow></mrow>");
        items.append(parse_scripts(base));
        continue;
      }
      Item atom = parse_atom();
      // Commands such as \label or \! yield no markup and are dropped before scripts are looked
      // for. A script right behind one then takes the empty-base branch above instead of attaching
      // to an empty string, which would leave msup one child short.
      if (atom.xml.isEmpty()) continue;
      items.append(parse_scripts(atom));
    }
    return items;
  }

  // Collects scripts and primes in whichever order they come and writes one element with the
  // children in MathML's order: base, sub, sup. Both "x_i^2" and "x^2_i" give msubsup with x, i,
  // 2. A second "^" or "_" on the same base is an error, so "x_a_b" is rejected here rather than
  // nested.
  Item parse_scripts(Item base) {
    QString sub, sup;
    bool has_sub = false, has_sup = false;
    QString primes;
    while (true) {
      skip_spaces();
      if (at_command("limits") || at_command("nolimits")) {
        // The last of several \limits and \nolimits decides, and it may also stand after a script,
        // because the element is chosen only when the loop has ended.
        base.limits = read_command() == QLatin1String("limits");
        continue;
      }
      const QChar c = peek();
      if (c == QLatin1Char('\'')) {
        ++pos_;
        primes += QChar(0x2032);
        continue;
      }
      if (c == QLatin1Char('^')) {
        if (has_sup) fail("double superscript");
        ++pos_;
        sup = parse_argument();
        has_sup = true;
        continue;
      }
      if (c == QLatin1Char('_')) {
        if (has_sub) fail("double subscript");
        ++pos_;
        sub = parse_argument();
        has_sub = true;
        continue;
      }
      break;
    }
    if (!primes.isEmpty()) {
      // Primes are gathered into one operator, so x'' has a single two-mark superscript. When
      // there is also a "^", the primes go before it in a shared mrow: "f'^2" has the superscript
      // row prime, 2, and msup still gets two children.
      const QString p = mo(primes);
      sup = has_sup ? QStringLiteral("<mrow>") + p + sup + QStringLiteral("</mrow>") : p;
      has_sup = true;
    }
    // Without scripts the base is returned unchanged, limits flag included. With scripts a new
    // Item is made whose flag is false, since its scripts have already been placed.
    if (!has_sub && !has_sup) return base;
    Item out;
    const bool lim = base.limits;
    if (has_sub && has_sup)
      out.xml = el(lim ? "munderover" : "msubsup", base.xml + sub + sup);
    else if (has_sub)
      out.xml = el(lim ? "munder" : "msub", base.xml + sub);
    else
      out.xml = el(lim ? "mover" : "msup", base.xml + sup);
    return out;
  }

  // A command's or a script's argument: a braced group or one token.
  QString parse_argument() {
    DepthGuard guard(*this);
    skip_spaces();
    if (at_end()) fail("missing argument");
    const QChar c = peek();
    if (c == QLatin1Char('{')) {
      ++pos_;
      QVector<Item> items = parse_sequence(STOP_BRACE);
      if (peek() != QLatin1Char('}')) fail("unbalanced braces");
      ++pos_;
      return items.isEmpty() ? QStringLiteral("<mrow></mrow>") : row(items);
    }
    if (c == QLatin1Char('}') || c == QLatin1Char('&') || c == QLatin1Char('^') || c == QLatin1Char('_'))
      fail("missing argument");
    if (c.isDigit()) {  // \frac12 takes one digit at a time
      // Multi-digit numbers are read whole by parse_atom but not here. "\frac12" therefore becomes
      // one half, and "x^10" is x to the power 1 followed by a separate 0, as in TeX.
      ++pos_;
      return el("mn", esc(QString(c)), variant_attr());
    }
    Item atom = parse_atom();
    // A command without output, as in "x^\!", still has to fill the child's place in the element
    // around it, hence the empty mrow.
    if (atom.xml.isEmpty()) return QStringLiteral("<mrow></mrow>");
    return atom.xml;
  }

  QString variant_attr() const {
    // Inserted without escaping, which holds because variant_ only ever receives values from the
    // font_variants table.
    return variant_.isEmpty() ? QString() : QStringLiteral(" mathvariant=\"%1\"").arg(variant_);
  }

  // Saves and restores the font around the body, so nested commands do not add up: in
  // \mathbf{a\mathrm{b}c} the b is normal and c is bold again. An exception skips the restore,
  // which does not matter because the parse is over by then.
  QString with_variant(const QString& variant, const std::function<QString()>& body) {
    const QString saved = variant_;
    variant_ = variant;
    QString out = body();
    variant_ = saved;
    return out;
  }

  // Must not be called at the end of input. It moves pos_ forward even when the item it returns is
  // empty, and this is what keeps the loop in parse_sequence from standing still.
  Item parse_atom() {
    DepthGuard guard(*this);
    Item item;
    const QChar c = peek();
    const ushort u = c.unicode();
    if (c == QLatin1Char('{')) {
      ++pos_;
      QVector<Item> items = parse_sequence(STOP_BRACE);
      if (peek() != QLatin1Char('}')) fail("unbalanced braces");
      ++pos_;
      // A braced group gets its own mrow even around a single item, and a fresh Item without the
      // limits flag. In "{\sum}_i" the subscript thus sits at the side, unlike in "\sum_i".
      item.xml = items.isEmpty() ? QStringLiteral("<mrow></mrow>") : el("mrow", row_inner(items));
      return item;
    }
    if (c == QLatin1Char('\\')) return parse_command();
    // A point belongs to a number only if a digit follows it. ".5" is one number, "3." is a number
    // and an operator, and "1.2.3" is read as "1.2" and then ".3", since one number takes at most
    // one point.
    if ((u >= '0' && u <= '9') || (u == '.' && peek(1).unicode() >= '0' && peek(1).unicode() <= '9')) {
      const int start = pos_;
      while (!at_end() && s_[pos_].unicode() >= '0' && s_[pos_].unicode() <= '9') ++pos_;
      if (peek() == QLatin1Char('.') && peek(1).unicode() >= '0' && peek(1).unicode() <= '9') {
        ++pos_;
        while (!at_end() && s_[pos_].unicode() >= '0' && s_[pos_].unicode() <= '9') ++pos_;
      }
      item.xml = el("mn", s_.mid(start, pos_ - start), variant_attr());
      return item;
    }
    if (u < 128 && c.isLetter()) {
      // Only the normal variant joins letters. Elsewhere each letter is its own identifier, so
      // "xy" reads as a product of two variables.
      if (variant_ == QLatin1String("normal")) {
        // Upright letters stay one word: \mathrm{kg}, \operatorname{rank}.
        const int start = pos_;
        while (!at_end() && s_[pos_].unicode() < 128 && s_[pos_].isLetter()) ++pos_;
        item.xml = el("mi", s_.mid(start, pos_ - start), variant_attr());
        return item;
      }
      ++pos_;
      item.xml = el("mi", QString(c), variant_attr());
      return item;
    }
    // The character is consumed before it is examined, so from here on c is the current character
    // and s_[pos_] already the next one; the surrogate test below depends on that.
    ++pos_;
    switch (u) {
      case '+': item.xml = mo(QStringLiteral("+")); return item;
      case '-': item.xml = mo(QString(QChar(0x2212))); return item;
      case '*': item.xml = mo(QString(QChar(0x2217))); return item;
      case '=': case '<': case '>': case '/': case ',': case ';': case ':': case '!': case '?': case '.':
      case '#': case '%': case '@': case '"': case '`':
        item.xml = mo(QString(c));
        return item;
      case '(': case ')': case '[': case ']': case '|':
        // MathML's operator dictionary makes brackets and bars stretch by default. In TeX only
        // \left, \right and \big change their size, so stretching is switched off for plain ones.
        item.xml = mo(QString(c), QStringLiteral(" stretchy=\"false\""));
        return item;
      case '~':
        item.xml = QStringLiteral("<mtext>&#xA0;</mtext>");
        return item;
      case '\'':
        item.xml = mo(QString(QChar(0x2032)));
        return item;
      case '$':
        fail("dollar inside a formula");
      default: break;
    }
    // Anything else outside ASCII: a whole code point.
    uint cp = u;
    // A pair of surrogates is combined into one code point, because the category tests need the
    // whole character. A surrogate without its partner is passed on by itself.
    if (c.isHighSurrogate() && !at_end() && s_[pos_].isLowSurrogate()) {
      cp = QChar::surrogateToUcs4(c, s_[pos_]);
      ++pos_;
    }
    const QString text = QString::fromUcs4(&cp, 1);
    const QChar::Category cat = QChar::category(cp);
    // The order of the tests below matters. Ideographic punctuation such as U+3001 lies inside
    // these ranges but is caught first by the punctuation test when it opens an atom, and becomes
    // an operator. Within a run only this range is tested, so the same mark in the middle of a
    // phrase stays part of the text.
    const auto is_cjk = [](uint p) {
      return (p >= 0x2E80 && p <= 0x9FFF) || (p >= 0xAC00 && p <= 0xD7AF) || (p >= 0xF900 && p <= 0xFAFF) ||
             (p >= 0x20000 && p <= 0x3FFFF);
    };
    if (QChar::isSpace(cp)) {
      item.xml = QString();
    } else if (cat == QChar::Symbol_Math || cat == QChar::Symbol_Other || cat == QChar::Symbol_Modifier ||
               QChar::isPunct(cp)) {
      item.xml = mo(text);
    } else if (QChar::isDigit(cp)) {
      item.xml = el("mn", esc(text));
    } else if (is_cjk(cp)) {
      // Chinese and other CJK text reads as words: keep a run together.
      QString run = text;
      while (!at_end() && is_cjk(s_[pos_].unicode()) && !s_[pos_].isSurrogate()) run += s_[pos_++];
      item.xml = el("mtext", esc(run));
    } else if (QChar::isLetter(cp)) {
      item.xml = el("mi", esc(text), variant_attr());
    } else {
      item.xml = el("mtext", esc(text));
    }
    return item;
  }

  static QString row_inner(const QVector<Item>& items) {
    QString out;
    for (const Item& it : items) out += it.xml;
    return out;
  }

  // The delimiter after \left, \right, \big...: a character or a delimiter command.
  QString read_delimiter() {
    skip_spaces();
    if (at_end()) fail("missing delimiter");
    const QChar c = peek();
    if (c == QLatin1Char('\\')) {
      const QString name = read_command();
      // Braces are accepted only with their backslash or by name. A bare "{" after \left is an
      // unknown delimiter, which is the form that _fix_ocr_latex_delimiter_braces repairs.
      if (name == QLatin1String("{") || name == QLatin1String("lbrace")) return QStringLiteral("{");
      if (name == QLatin1String("}") || name == QLatin1String("rbrace")) return QStringLiteral("}");
      if (name == QLatin1String("|")) return QString(QChar(0x2016));
      const auto it = symbols().constFind(name);
      // Checks only the kind, so \langle, \vert and the arrows pass, and so would any other
      // operator of the table; \sum or a Greek letter is rejected.
      if (it != symbols().constEnd() && it->kind == SymKind::Op) return QString::fromUtf8(it->text);
      fail("unknown delimiter");
    }
    static const QString kPlain = QStringLiteral("()[]|./<>");
    if (!kPlain.contains(c)) fail("unknown delimiter");
    ++pos_;
    // After \left or \big, "<" and ">" mean angle brackets, not comparison signs, and become
    // U+27E8 and U+27E9.
    if (c == QLatin1Char('<')) return QString(QChar(0x27E8));
    if (c == QLatin1Char('>')) return QString(QChar(0x27E9));
    return c == QLatin1Char('.') ? QString() : QString(c);
  }

  QString fence(const QString& d) const {
    // An invisible delimiter writes nothing at all, so "\left. x \right|" leaves just the x and
    // the bar in the row.
    if (d.isEmpty()) return QString();
    return mo(d, QStringLiteral(" fence=\"true\" stretchy=\"true\" symmetric=\"true\""));
  }

  Item simple(const QString& xml, bool limits = false) {
    Item it;
    it.xml = xml;
    it.limits = limits;
    return it;
  }

  // Consumes the name, then tries the groups below in turn: one-character commands, the symbol
  // table, structures, and finally an error. A command that nothing recognises rejects the whole
  // formula instead of being skipped, so the result never silently lacks a part for that reason.
  // Arguments are read by the branch itself; scripts after the command are left to the caller.
  Item parse_command() {
    const QString name = read_command();
    // Single-character commands.
    if (name.size() == 1 && !name[0].isLetter()) {
      switch (name[0].unicode()) {
        case ',': return simple(mspace("0.1667em"));
        case ':': case '>': return simple(mspace("0.2222em"));
        case ';': return simple(mspace("0.2778em"));
        case '!': return simple(QString());  // negative thin space: nothing in MathML Core
        case ' ': return simple(QStringLiteral("<mtext>&#xA0;</mtext>"));
        case '{': return simple(mo(QStringLiteral("{"), QStringLiteral(" stretchy=\"false\"")));
        case '}': return simple(mo(QStringLiteral("}"), QStringLiteral(" stretchy=\"false\"")));
        case '|': return simple(mo(QString(QChar(0x2016)), QStringLiteral(" stretchy=\"false\"")));
        case '#': case '$': case '%': case '&': case '_':
          return simple(mo(name));
        default: fail("unknown command");
      }
    }
    const auto sym = symbols().constFind(name);
    if (sym != symbols().constEnd()) {
      const QString text = QString::fromUtf8(sym->text);
      switch (sym->kind) {
        case SymKind::Ident: return simple(el("mi", esc(text), variant_attr()));
        case SymKind::IdentUpright: return simple(el("mi", esc(text), QStringLiteral(" mathvariant=\"normal\"")));
        case SymKind::Op: return simple(mo(text));
        // Two settings work together here: the limits flag makes parse_scripts write munder or
        // munderover, and movablelimits lets the renderer draw those scripts at the side when the
        // formula is not in display style.
        case SymKind::BigOp: return simple(mo(text, QStringLiteral(" movablelimits=\"true\"")), true);
        // Integrals lack the limits flag, so \int_0^1 becomes msubsup unless \limits follows.
        case SymKind::IntOp: return simple(mo(text));
        case SymKind::Func: return simple(el("mi", esc(text)));
        case SymKind::LimFunc:
          return simple(mo(text, QStringLiteral(" movablelimits=\"true\" form=\"prefix\"")), true);
      }
    }
    if (name == QLatin1String("frac") || name == QLatin1String("dfrac") || name == QLatin1String("tfrac") ||
        name == QLatin1String("cfrac")) {
      // The arguments are read in separate statements on purpose. Each call moves pos_, and C++
      // does not fix the order in which the operands of "+" are evaluated, so joining the calls in
      // one expression could swap numerator and denominator.
      const QString num = parse_argument();
      const QString den = parse_argument();
      const QString frac = el("mfrac", num + den);
      if (name == QLatin1String("dfrac") || name == QLatin1String("cfrac"))
        return simple(el("mstyle", frac, QStringLiteral(" displaystyle=\"true\" scriptlevel=\"0\"")));
      if (name == QLatin1String("tfrac")) return simple(el("mstyle", frac, QStringLiteral(" displaystyle=\"false\"")));
      return simple(frac);
    }
    if (name == QLatin1String("binom") || name == QLatin1String("dbinom") || name == QLatin1String("tbinom") ||
        name == QLatin1String("choose")) {
      // \choose stands between its operands, and the left one would already have been written when
      // it is reached, so it is refused with its own message.
      if (name == QLatin1String("choose")) fail("unsupported \\choose");
      const QString top = parse_argument();
      const QString bottom = parse_argument();
      // A binomial is a fraction whose bar has zero thickness, set between stretching parentheses.
      return simple(el("mrow", fence(QStringLiteral("(")) +
                                   el("mfrac", top + bottom, QStringLiteral(" linethickness=\"0\"")) +
                                   fence(QStringLiteral(")"))));
    }
    if (name == QLatin1String("sqrt")) {
      skip_spaces();
      QString index;
      if (peek() == QLatin1Char('[')) {
        ++pos_;
        // The bracket is a stop for this sequence only; a "]" inside a braced group within the
        // index belongs to that group's own sequence and does not end it.
        QVector<Item> idx = parse_sequence(STOP_BRACKET);
        if (peek() != QLatin1Char(']')) fail("unclosed [");
        ++pos_;
        index = idx.isEmpty() ? QString() : row(idx);
      }
      const QString radicand = parse_argument();
      if (index.isEmpty()) return simple(el("msqrt", radicand));
      // mroot wants the radicand first and the index second, the reverse of the source order:
      // "\sqrt[3]{x}" is written as x, then 3. An empty "[]" counts as no index and gives msqrt.
      return simple(el("mroot", radicand + index));
    }
    if (name == QLatin1String("left")) {
      const QString open = read_delimiter();
      // An inner \left...\right pair is consumed by its own recursive call, so the \right that
      // stops this sequence is the one belonging to this \left. The two delimiters need not match,
      // which allows half-open intervals such as "\left[0,1\right)".
      QVector<Item> inner = parse_sequence(STOP_RIGHT);
      if (!at_command("right")) fail("\\left without \\right");
      read_command();
      const QString close = read_delimiter();
      return simple(el("mrow", fence(open) + row_inner(inner) + fence(close)));
    }
    if (name == QLatin1String("middle")) {
      return simple(mo(read_delimiter(), QStringLiteral(" stretchy=\"true\" fence=\"true\"")));
    }
    static const QHash<QString, const char*> kBig = {
        {QStringLiteral("big"), "1.2em"},   {QStringLiteral("bigl"), "1.2em"},   {QStringLiteral("bigr"), "1.2em"},
        {QStringLiteral("bigm"), "1.2em"},  {QStringLiteral("Big"), "1.623em"},  {QStringLiteral("Bigl"), "1.623em"},
        {QStringLiteral("Bigr"), "1.623em"}, {QStringLiteral("Bigm"), "1.623em"}, {QStringLiteral("bigg"), "2.047em"},
        {QStringLiteral("biggl"), "2.047em"}, {QStringLiteral("biggr"), "2.047em"}, {QStringLiteral("biggm"), "2.047em"},
        {QStringLiteral("Bigg"), "2.470em"}, {QStringLiteral("Biggl"), "2.470em"}, {QStringLiteral("Biggr"), "2.470em"},
        {QStringLiteral("Biggm"), "2.470em"}};
    const auto big = kBig.constFind(name);
    if (big != kBig.constEnd()) {
      const QString d = read_delimiter();
      if (d.isEmpty()) return simple(QString());
      const QString size = QLatin1String(big.value());
      // Equal minimum and maximum sizes pin the delimiter to one height, whatever stands beside
      // it. Both places marked %1 are filled by the single arg call. The l, r and m forms share
      // the size of the plain one.
      return simple(mo(d, QStringLiteral(" stretchy=\"true\" symmetric=\"true\" minsize=\"%1\" maxsize=\"%1\"").arg(size)));
    }
    const auto acc = accents().constFind(name);
    if (acc != accents().constEnd()) {
      const QString base = parse_argument();
      const QString mark = mo(QString::fromUtf8(acc->mark),
                              acc->stretchy ? QStringLiteral(" stretchy=\"true\"") : QStringLiteral(" stretchy=\"false\""));
      if (acc->under) return simple(el("munder", base + mark, QStringLiteral(" accentunder=\"true\"")));
      return simple(el("mover", base + mark, QStringLiteral(" accent=\"true\"")));
    }
    if (name == QLatin1String("overbrace") || name == QLatin1String("underbrace")) {
      const QString base = parse_argument();
      const bool over = name == QLatin1String("overbrace");
      const QString brace = mo(QString(QChar(over ? 0x23DE : 0x23DF)), QStringLiteral(" stretchy=\"true\""));
      return simple(el(over ? "mover" : "munder", base + brace), true);
    }
    const auto font = font_variants().constFind(name);
    if (font != font_variants().constEnd()) {
      const bool op = name == QLatin1String("operatorname");
      bool star = false;
      // The star must follow the name directly. It sets the limits flag, so \operatorname*{name}_x
      // has its subscript underneath and the unstarred form has it at the side.
      if (op && peek() == QLatin1Char('*')) {
        ++pos_;
        star = true;
      }
      const QString body = with_variant(font.value(), [&] { return parse_argument(); });
      return simple(body, star);
    }
    if (name == QLatin1String("text") || name == QLatin1String("textrm") || name == QLatin1String("textnormal") ||
        name == QLatin1String("mbox") || name == QLatin1String("textup") || name == QLatin1String("hbox") ||
        name == QLatin1String("textbf") || name == QLatin1String("textit") || name == QLatin1String("texttt") ||
        name == QLatin1String("textsf") || name == QLatin1String("textmd") || name == QLatin1String("emph")) {
      // The group is taken as raw text, so braces are required and commands inside it are not
      // interpreted; text_content then handles escapes and blanks.
      const QString raw = read_raw_group();
      QString attrs;
      if (name == QLatin1String("textbf")) attrs = QStringLiteral(" mathvariant=\"bold\"");
      else if (name == QLatin1String("textit") || name == QLatin1String("emph")) attrs = QStringLiteral(" mathvariant=\"italic\"");
      else if (name == QLatin1String("texttt")) attrs = QStringLiteral(" mathvariant=\"monospace\"");
      else if (name == QLatin1String("textsf")) attrs = QStringLiteral(" mathvariant=\"sans-serif\"");
      return simple(el("mtext", text_content(raw), attrs));
    }
    static const QHash<QString, const char*> kSpaces = {
        {QStringLiteral("quad"), "1em"},         {QStringLiteral("qquad"), "2em"},
        {QStringLiteral("enspace"), "0.5em"},    {QStringLiteral("thinspace"), "0.1667em"},
        {QStringLiteral("medspace"), "0.2222em"}, {QStringLiteral("thickspace"), "0.2778em"},
        {QStringLiteral("enskip"), "0.5em"},     {QStringLiteral("space"), "0.25em"},
        {QStringLiteral("nobreakspace"), "0.25em"}};
    const auto sp = kSpaces.constFind(name);
    if (sp != kSpaces.constEnd()) return simple(mspace(sp.value()));
    if (name == QLatin1String("hspace") || name == QLatin1String("kern") || name == QLatin1String("mkern") ||
        name == QLatin1String("hskip") || name == QLatin1String("mskip")) {
      if (name == QLatin1String("hspace") && peek() == QLatin1Char('*')) ++pos_;
      skip_spaces();
      QString len;
      if (peek() == QLatin1Char('{')) {
        len = read_raw_group();
      } else {
        const int start = pos_;
        while (!at_end() && (s_[pos_].isDigit() || s_[pos_] == QLatin1Char('.') || s_[pos_] == QLatin1Char('-'))) ++pos_;
        while (!at_end() && s_[pos_].unicode() < 128 && s_[pos_].isLetter() && pos_ - start < 12) ++pos_;
        len = s_.mid(start, pos_ - start);
      }
      return simple(space_from_length(len));
    }
    if (name == QLatin1String("begin")) return simple(parse_environment());
    if (name == QLatin1String("displaystyle") || name == QLatin1String("textstyle") ||
        name == QLatin1String("scriptstyle") || name == QLatin1String("scriptscriptstyle") ||
        name == QLatin1String("nonumber") || name == QLatin1String("notag") || name == QLatin1String("relax") ||
        name == QLatin1String("allowbreak") || name == QLatin1String("strut") || name == QLatin1String("hline") ||
        name == QLatin1String("nolinebreak") || name == QLatin1String("mathstrut") ||
        name == QLatin1String("smash") || name == QLatin1String("limits") || name == QLatin1String("nolimits")) {
      // Accepted so that a formula using them still converts, but they leave no trace. For those
      // with an argument only the command goes: in "\smash{x}" the group is read next as an
      // ordinary atom and x is still shown.
      return simple(QString());
    }
    if (name == QLatin1String("label")) {
      read_raw_group();
      return simple(QString());
    }
    if (name == QLatin1String("tag")) {
      if (peek() == QLatin1Char('*')) ++pos_;
      const QString raw = read_raw_group();
      // The tag is set in the flow of the formula, one em behind what precedes it, rather than at
      // the margin.
      return simple(mspace("1em") + el("mtext", QLatin1Char('(') + text_content(raw) + QLatin1Char(')')));
    }
    if (name == QLatin1String("color")) {
      const QString colour = safe_colour(read_raw_group());
      // The switch form colours the rest of the enclosing group.
      QVector<Item> rest = parse_sequence(stops_);
      return simple(el("mstyle", row_inner(rest), QStringLiteral(" mathcolor=\"%1\"").arg(colour)));
    }
    if (name == QLatin1String("textcolor") || name == QLatin1String("colorbox")) {
      const QString colour = safe_colour(read_raw_group());
      const QString body = parse_argument();
      if (name == QLatin1String("colorbox")) return simple(el("mstyle", body, QStringLiteral(" mathbackground=\"%1\"").arg(colour)));
      return simple(el("mstyle", body, QStringLiteral(" mathcolor=\"%1\"").arg(colour)));
    }
    if (name == QLatin1String("boxed") || name == QLatin1String("fbox")) {
      return simple(el("menclose", parse_argument(), QStringLiteral(" notation=\"box\"")));
    }
    if (name == QLatin1String("textcircled") || name == QLatin1String("circled")) {
      return simple(el("menclose", parse_argument(), QStringLiteral(" notation=\"circle\"")));
    }
    if (name == QLatin1String("cancel") || name == QLatin1String("bcancel") || name == QLatin1String("xcancel")) {
      const char* n = name == QLatin1String("cancel") ? "updiagonalstrike"
                      : name == QLatin1String("bcancel") ? "downdiagonalstrike"
                                                         : "updiagonalstrike downdiagonalstrike";
      return simple(el("menclose", parse_argument(), QStringLiteral(" notation=\"%1\"").arg(QLatin1String(n))));
    }
    if (name == QLatin1String("phantom")) return simple(el("mphantom", parse_argument()));
    if (name == QLatin1String("overset") || name == QLatin1String("stackrel") || name == QLatin1String("underset")) {
      const QString script = parse_argument();
      const QString base = parse_argument();
      // The source names the script before the base, while munder and mover expect the base first,
      // hence the swapped order.
      return simple(el(name == QLatin1String("underset") ? "munder" : "mover", base + script));
    }
    if (name == QLatin1String("xrightarrow") || name == QLatin1String("xleftarrow") ||
        name == QLatin1String("xRightarrow") || name == QLatin1String("xLeftarrow")) {
      skip_spaces();
      QString below;
      if (peek() == QLatin1Char('[')) {
        ++pos_;
        QVector<Item> b = parse_sequence(STOP_BRACKET);
        if (peek() != QLatin1Char(']')) fail("unclosed [");
        ++pos_;
        // An empty "[]" gives an empty mrow and so a munderover with a blank lower place, whereas
        // no bracket at all leaves the string empty and leads to mover.
        below = row(b);
      }
      const QString above = parse_argument();
      const ushort arrow = name == QLatin1String("xrightarrow")  ? 0x2192
                           : name == QLatin1String("xleftarrow") ? 0x2190
                           : name == QLatin1String("xRightarrow") ? 0x21D2
                                                                  : 0x21D0;
      const QString op = mo(QString(QChar(arrow)), QStringLiteral(" stretchy=\"true\""));
      if (below.isEmpty()) return simple(el("mover", op + above));
      return simple(el("munderover", op + below + above));
    }
    if (name == QLatin1String("mathop")) return simple(parse_argument(), true);
    if (name == QLatin1String("mathbin") || name == QLatin1String("mathrel") || name == QLatin1String("mathord") ||
        name == QLatin1String("mathpunct") || name == QLatin1String("mathinner") || name == QLatin1String("mathopen") ||
        name == QLatin1String("mathclose") || name == QLatin1String("hphantom") || name == QLatin1String("vphantom")) {
      const QString arg = parse_argument();
      if (name == QLatin1String("hphantom") || name == QLatin1String("vphantom")) return simple(el("mphantom", arg));
      return simple(arg);
    }
    if (name == QLatin1String("pmod")) {
      const QString arg = parse_argument();
      return simple(mspace("1em") + mo(QStringLiteral("("), QStringLiteral(" stretchy=\"false\"")) +
                    el("mi", QStringLiteral("mod")) + mspace("0.3333em") + arg +
                    mo(QStringLiteral(")"), QStringLiteral(" stretchy=\"false\"")));
    }
    if (name == QLatin1String("bmod") || name == QLatin1String("mod")) {
      return simple(mo(QStringLiteral("mod"), QStringLiteral(" lspace=\"0.2222em\" rspace=\"0.2222em\"")));
    }
    if (name == QLatin1String("not")) {
      skip_spaces();
      // The negation covers the next atom only. Its scripts are not read here, so in "\not=_x" the
      // subscript attaches to the finished negated sign.
      const Item next = at_end() ? simple(QString()) : parse_atom();
      return simple(negate(next.xml));
    }
    if (name == QLatin1String("substack")) {
      skip_spaces();
      if (peek() != QLatin1Char('{')) fail("expected {");
      ++pos_;
      Table table;
      // Adding the brace to the table stops lets row breaks divide the group while "}" ends it.
      // The empty environment name makes an \end inside it an error.
      parse_table_body(table, STOP_BRACE, QString());
      if (peek() != QLatin1Char('}')) fail("unbalanced braces");
      ++pos_;
      return simple(el("mstyle", write_table(table, QString()), QStringLiteral(" scriptlevel=\"1\"")));
    }
    fail("unknown command");
  }

  // \not before a relation: the negated character when Unicode has one, else a combining stroke.
  static QString negate(const QString& xml) {
    // The keys are compared with text taken out of finished markup, so "<" and ">" have to appear
    // in their escaped form.
    static const QHash<QString, QString> kNegated = {
        {QStringLiteral("="), QStringLiteral("≠")},  {QStringLiteral("&lt;"), QStringLiteral("≮")},
        {QStringLiteral("&gt;"), QStringLiteral("≯")}, {QStringLiteral("∈"), QStringLiteral("∉")},
        {QStringLiteral("≡"), QStringLiteral("≢")},  {QStringLiteral("⊂"), QStringLiteral("⊄")},
        {QStringLiteral("⊃"), QStringLiteral("⊅")},  {QStringLiteral("⊆"), QStringLiteral("⊈")},
        {QStringLiteral("⊇"), QStringLiteral("⊉")},  {QStringLiteral("∃"), QStringLiteral("∄")},
        {QStringLiteral("≤"), QStringLiteral("≰")},  {QStringLiteral("≥"), QStringLiteral("≱")},
        {QStringLiteral("∼"), QStringLiteral("≁")},  {QStringLiteral("≈"), QStringLiteral("≉")},
        {QStringLiteral("≅"), QStringLiteral("≇")},  {QStringLiteral("∣"), QStringLiteral("∤")},
        {QStringLiteral("∥"), QStringLiteral("∦")}};
    if (xml.startsWith(QLatin1String("<mo")) && xml.endsWith(QLatin1String("</mo>"))) {
      const int open_end = xml.indexOf(QLatin1Char('>'));
      // The 5 is the length of "</mo>". For "<mo>=</mo>", 10 characters with the first ">" at 3,
      // this is mid(4, 1), giving "=" and so the not-equal sign. Attributes of the original tag
      // are not carried over.
      const QString inner = xml.mid(open_end + 1, xml.size() - open_end - 1 - 5);
      const auto it = kNegated.constFind(inner);
      if (it != kNegated.constEnd()) return QStringLiteral("<mo>") + it.value() + QStringLiteral("</mo>");
      return QStringLiteral("<mo>") + inner + QChar(0x0338) + QStringLiteral("</mo>");
    }
    // With nothing to negate, a plain slash is shown instead of a combining stroke that has no
    // character to sit on.
    if (xml.isEmpty()) return mo(QStringLiteral("/"));
    return QStringLiteral("<mrow>") + xml + mo(QString(QChar(0x0338))) + QStringLiteral("</mrow>");
  }

  // Keeps ASCII letters, digits and "#" only, at most 32 of them, because the result is put into
  // an attribute without escaping. "#FF0000" passes unchanged and "red!50" becomes "red50";
  // whether the name is a known colour is not checked.
  static QString safe_colour(const QString& raw) {
    QString out;
    for (const QChar c : raw.trimmed())
      if ((c.unicode() < 128 && c.isLetterOrNumber()) || c == QLatin1Char('#')) out += c;
    return out.left(32);
  }

  // Converts a TeX length to em, counting 10pt to the em: "5pt" gives 0.5000em and "18mu" gives
  // 1.0000em. A number that does not parse, an unknown or absent unit, a zero or negative width,
  // and anything above 20em, such as "300pt" at 30em, give an empty string, and the space is then
  // dropped.
  static QString space_from_length(const QString& raw) {
    const QString len = raw.trimmed();
    int i = 0;
    while (i < len.size() && (len[i].isDigit() || len[i] == QLatin1Char('.') || len[i] == QLatin1Char('-'))) ++i;
    bool ok = false;
    double v = len.left(i).toDouble(&ok);
    const QString unit = len.mid(i).trimmed();
    if (!ok) return QString();
    if (unit == QLatin1String("mu")) v /= 18.0;
    else if (unit == QLatin1String("pt")) v /= 10.0;
    else if (unit == QLatin1String("ex")) v *= 0.43;
    else if (unit == QLatin1String("mm")) v *= 0.2845;
    else if (unit == QLatin1String("cm")) v *= 2.845;
    else if (unit == QLatin1String("in")) v *= 7.227;
    else if (unit != QLatin1String("em")) return QString();
    if (v <= 0 || v > 20) return QString();
    return QStringLiteral("<mspace width=\"%1em\"/>").arg(v, 0, 'f', 4);
  }

  // \text{...}: the characters LaTeX escapes lose their backslash; edge blanks are kept.
  static QString text_content(const QString& raw) {
    QString t;
    for (int i = 0; i < raw.size(); ++i) {
      const QChar c = raw[i];
      if (c == QLatin1Char('\\') && i + 1 < raw.size() && QStringLiteral("{}%$&_# ").contains(raw[i + 1])) {
        t += raw[++i];
      } else if (c == QLatin1Char('{') || c == QLatin1Char('}')) {
        continue;
      } else if (c == QLatin1Char('~')) {
        t += QChar(0xA0);
      } else {
        t += c;
      }
    }
    // Escaping comes before the edge blanks are replaced; the other way round, the ampersand of
    // the inserted entity would be escaped too. The replacement is needed because MathML trims
    // ordinary blanks at the ends of a text element, and "\text{ if }" would then touch its
    // neighbours.
    QString out = esc(t);
    if (out.startsWith(QLatin1Char(' '))) out.replace(0, 1, QStringLiteral("&#xA0;"));
    if (out.endsWith(QLatin1Char(' '))) out.replace(out.size() - 1, 1, QStringLiteral("&#xA0;"));
    return out;
  }

  // Rows of cells up to the stop or \end; \end itself is left for the caller.
  void parse_table_body(Table& table, unsigned outer_stops, const QString& env) {
    DepthGuard guard(*this);
    QVector<QString> current_row;
    while (true) {
      QVector<Item> cell = parse_sequence(outer_stops | STOP_TABLE);
      current_row.append(row_inner(cell).isEmpty() ? QString() : (cell.size() == 1 ? cell[0].xml : el("mrow", row_inner(cell))));
      skip_spaces();
      if (peek() == QLatin1Char('&')) {
        ++pos_;
        table.has_cells = true;
        continue;
      }
      if (peek() == QLatin1Char('\\')) {
        int end = 0;
        const QString name = command_at(pos_, &end);
        if (name == QLatin1String("\\") || name == QLatin1String("cr") || name == QLatin1String("newline")) {
          pos_ = end;
          // The extra row distance is read so that it does not appear in the next cell, and is
          // then dropped. The blanks before the bracket are skipped as well.
          read_optional_raw();  // \\[2pt]
          table.has_cells = true;
          table.rows.append(current_row);
          current_row.clear();
          continue;
        }
        if (name == QLatin1String("end")) {
          // Only tests whether an environment is open at all; parse_environment compares the names
          // once it has read the \end.
          if (env.isEmpty()) fail("\\end without \\begin");
          break;
        }
      }
      break;  // the outer stop (or the end of input)
    }
    // A trailing row break leaves one empty cell behind: drop it.
    const bool empty_last = current_row.size() == 1 && current_row[0].isEmpty();
    if (!empty_last || table.rows.isEmpty()) table.rows.append(current_row);
  }

  // Columns go in pairs, right-aligned then left-aligned, so that the two sides meet at the "&".
  // Four columns give "right left right left" with spacings "0em 2em 0em": none within a pair and
  // a gap between pairs. There is one spacing fewer than columns.
  static QString aligned_attrs(int cols) {
    QStringList align, spacing;
    for (int i = 0; i < cols; ++i) {
      align << (i % 2 == 0 ? QStringLiteral("right") : QStringLiteral("left"));
      if (i + 1 < cols) spacing << (i % 2 == 0 ? QStringLiteral("0em") : QStringLiteral("2em"));
    }
    QString out = QStringLiteral(" columnalign=\"%1\"").arg(align.join(QLatin1Char(' ')));
    if (!spacing.isEmpty()) out += QStringLiteral(" columnspacing=\"%1\"").arg(spacing.join(QLatin1Char(' ')));
    return out + QStringLiteral(" displaystyle=\"true\"");
  }

  static QString write_table(const Table& table, const QString& attrs) {
    QString out = QStringLiteral("<mtable") + attrs + QLatin1Char('>');
    for (const auto& r : table.rows) {
      out += QStringLiteral("<mtr>");
      for (const QString& cell : r) out += QStringLiteral("<mtd>") + cell + QStringLiteral("</mtd>");
      out += QStringLiteral("</mtr>");
    }
    return out + QStringLiteral("</mtable>");
  }

  // For the static helpers, which have no position to report. It throws the same type as fail, so
  // callers see no difference beyond the message.
  [[noreturn]] static void fail_static(const char* what) { throw LatexError(what); }

  // "{cc|l}" -> column alignments and lines.
  static QString array_attrs(const QString& spec) {
    QStringList align, lines;
    bool line_pending = false;
    QString expanded = spec;
    // *{n}{cols} repeats a column group; n is bounded so the expansion stays small.
    for (int guard = 0; guard < 8 && expanded.contains(QLatin1Char('*')); ++guard) {
      // For "*{3}{c}|l" the star is at 0, b1 at 3 and b2 at 6, so the count is 3, the group is
      // "c", and replacing seven characters leaves "ccc|l". The search starts again from the new
      // string, which also handles a star inside the repeated text.
      const int star = expanded.indexOf(QLatin1Char('*'));
      const int b1 = expanded.indexOf(QLatin1Char('}'), star);
      const int b2 = b1 < 0 ? -1 : expanded.indexOf(QLatin1Char('}'), b1 + 1);
      if (star + 1 >= expanded.size() || expanded[star + 1] != QLatin1Char('{') || b1 < 0 || b2 < 0) break;
      // A count that is not a number reads as 0 and removes the group. Together with the limit of
      // eight rounds and the length check after each one, the cap of 50 keeps repeated groups from
      // multiplying without bound.
      const int n = std::min(50, expanded.mid(star + 2, b1 - star - 2).trimmed().toInt());
      const QString group = expanded.mid(b1 + 2, b2 - b1 - 2);
      expanded.replace(star, b2 - star + 1, group.repeated(std::max(0, n)));
      if (expanded.size() > 1000) fail_static("array column list too long");
    }
    for (int i = 0; i < expanded.size(); ++i) {
      const QChar c = expanded[i];
      if (c == QLatin1Char('|')) {
        line_pending = true;
        continue;
      }
      QString a;
      if (c == QLatin1Char('l')) a = QStringLiteral("left");
      else if (c == QLatin1Char('c')) a = QStringLiteral("center");
      else if (c == QLatin1Char('r')) a = QStringLiteral("right");
      else if (c == QLatin1Char('p') || c == QLatin1Char('m') || c == QLatin1Char('b') || c == QLatin1Char('@') ||
               c == QLatin1Char('>') || c == QLatin1Char('<')) {
        // Jumps over the braces behind such a letter, so that the "cm" in "p{3cm}" is not taken
        // for two more columns. The letters p, m and b then count as a left-aligned column, while
        // "@", ">" and "<" add none.
        const int close = expanded.indexOf(QLatin1Char('}'), i);
        if (close > i) i = close;
        if (c == QLatin1Char('p') || c == QLatin1Char('m') || c == QLatin1Char('b')) a = QStringLiteral("left");
      }
      if (a.isEmpty()) continue;
      // Entries describe the gaps between columns, one fewer than the columns, so nothing is
      // recorded before the first one. A line on the outer left is thus discarded and one on the
      // outer right is never picked up. "ccc|l" gives "none none solid".
      if (!align.isEmpty()) lines << (line_pending ? QStringLiteral("solid") : QStringLiteral("none"));
      line_pending = false;
      align << a;
    }
    QString out;
    if (!align.isEmpty()) out += QStringLiteral(" columnalign=\"%1\"").arg(align.join(QLatin1Char(' ')));
    if (lines.contains(QStringLiteral("solid"))) out += QStringLiteral(" columnlines=\"%1\"").arg(lines.join(QLatin1Char(' ')));
    return out;
  }

  // Reads from the name up to and including the matching \end. Nested environments consume their
  // own \end through the recursion, so the one that stops the body belongs to this level.
  QString parse_environment() {
    DepthGuard guard(*this);
    const QString env = read_raw_group().trimmed();
    QString base = env;
    // The star is removed only for choosing the layout. The comparison with the name in \end uses
    // the full text, so "align*" must be closed by "align*".
    if (base.endsWith(QLatin1Char('*'))) base.chop(1);
    static const QStringList kKnown = {
        QStringLiteral("matrix"),  QStringLiteral("pmatrix"),  QStringLiteral("bmatrix"),   QStringLiteral("Bmatrix"),
        QStringLiteral("vmatrix"), QStringLiteral("Vmatrix"),  QStringLiteral("smallmatrix"), QStringLiteral("cases"),
        QStringLiteral("rcases"),  QStringLiteral("dcases"),   QStringLiteral("aligned"),   QStringLiteral("align"),
        QStringLiteral("alignat"), QStringLiteral("alignedat"), QStringLiteral("split"),    QStringLiteral("eqnarray"),
        QStringLiteral("flalign"), QStringLiteral("gather"),   QStringLiteral("gathered"),  QStringLiteral("equation"),
        QStringLiteral("multline"), QStringLiteral("array"),   QStringLiteral("subarray"),  QStringLiteral("darray")};
    if (!kKnown.contains(base)) fail("unknown environment");
    QString spec;
    if (base == QLatin1String("array") || base == QLatin1String("subarray") || base == QLatin1String("darray")) {
      read_optional_raw();
      // The column list has to be read before the body, or its letters would become the first
      // cell. The position argument before it is read and ignored, as is the pair count of
      // alignat.
      spec = read_raw_group();
    } else if (base == QLatin1String("alignat") || base == QLatin1String("alignedat")) {
      read_raw_group();  // the column-pair count
    }
    Table table;
    parse_table_body(table, STOP_NONE, env);
    // The body also ends quietly at the end of input, so this test is what detects an environment
    // that was not closed.
    if (!at_command("end")) fail("\\begin without \\end");
    read_command();
    if (read_raw_group().trimmed() != env) fail("mismatched \\end");

    int cols = 0;
    for (const auto& r : table.rows) cols = std::max(cols, static_cast<int>(r.size()));
    const auto fenced = [&](const char* open, const char* close, const QString& attrs) {
      return el("mrow", fence(QString::fromUtf8(open)) + write_table(table, attrs) + fence(QString::fromUtf8(close)));
    };
    if (base == QLatin1String("matrix")) return write_table(table, QString());
    if (base == QLatin1String("pmatrix")) return fenced("(", ")", QString());
    if (base == QLatin1String("bmatrix")) return fenced("[", "]", QString());
    if (base == QLatin1String("Bmatrix")) return fenced("{", "}", QString());
    if (base == QLatin1String("vmatrix")) return fenced("|", "|", QString());
    if (base == QLatin1String("Vmatrix")) return fenced("‖", "‖", QString());
    if (base == QLatin1String("smallmatrix"))
      return el("mstyle", write_table(table, QString()), QStringLiteral(" scriptlevel=\"1\""));
    if (base == QLatin1String("cases") || base == QLatin1String("dcases"))
      return el("mrow", fence(QStringLiteral("{")) + write_table(table, QStringLiteral(" columnalign=\"left left\"")));
    if (base == QLatin1String("rcases"))
      return el("mrow", write_table(table, QStringLiteral(" columnalign=\"left left\"")) + fence(QStringLiteral("}")));
    if (base == QLatin1String("array") || base == QLatin1String("subarray") || base == QLatin1String("darray"))
      return write_table(table, array_attrs(spec));
    if (base == QLatin1String("equation") || base == QLatin1String("multline") || base == QLatin1String("gather") ||
        base == QLatin1String("gathered")) {
      // A single cell needs no table around it; it is returned as it is, which also makes an empty
      // environment produce nothing.
      if (table.rows.size() == 1 && table.rows[0].size() == 1) return table.rows[0][0];
      return write_table(table, QStringLiteral(" displaystyle=\"true\""));
    }
    return write_table(table, aligned_attrs(std::max(cols, 1)));
  }
};

}  // namespace

// The outer boundary of the parser: exceptions derived from std::exception become an error text,
// and ok is set only after parse_top has returned. Output built before a failure is lost with the
// exception, so mathml is assigned for complete results only. LatexError derives from
// std::exception, so its handler has to come first to be reached.
LatexMathmlResult latex_to_mathml(const QString& tex) {
  LatexMathmlResult r;
  try {
    Parser parser(tex);
    r.mathml = parser.parse_top();
    r.ok = true;
  } catch (const LatexError& e) {
    r.error = QString::fromStdString(e.what());
  } catch (const std::exception& e) {
    r.error = QString::fromUtf8(e.what());
  }
  return r;
}
