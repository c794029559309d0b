// Test helpers: scratch folders and a tiny PDF writer.
#include "support/test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <ctime>
#include <sys/stat.h>
#include <map>

namespace {
// Makes the scratch folders, generated PDF bytes and bounded waits that tests build on.
// make_test_pdf assembles a whole document in memory, and write_test_pdf passes it through
// write_test_file to disk. Folders hang off one process-wide root, so the root has to be set
// before the first make_test_dir call; while it is empty the system temp folder serves instead.
// The waits pump the Qt event loop while they poll a predicate, limited by wall time and, in
// pump_while_working, also by the CPU time of this process.
QString g_root;

// Parentheses and backslashes have meaning inside a PDF literal string, so each gets a backslash
// in front: a(b becomes a\(b.
QString pdf_escape(const QString& s) {
  QString out;
  for (QChar c : s) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The bound is 126, so DEL (127) already counts as non-ASCII. An empty string passes and is
// therefore drawn with /F1.
bool is_ascii(const QString& s) {
  for (QChar c : s)
    if (c.unicode() > 126) return false;
  return true;
}
}  // namespace

void test_support_set_root(const QString& root) { g_root = root; }

QString test_root() { return g_root.isEmpty() ? QDir::tempPath() : g_root; }

QString make_test_dir(const QString& name) {
  static int counter = 0;
  // The counter keeps two calls with the same name apart: the first two calls with "x" give d1_x
  // and d2_x.
  const QString dir = test_root() + QStringLiteral("/d%1_%2").arg(++counter).arg(name);
  // The counter restarts with each process, so under the same root an earlier run may have left
  // this very folder; its files must not show up in the new one.
  QDir(dir).removeRecursively();
  QDir().mkpath(dir);
  return dir;
}

QByteArray make_test_pdf(const std::vector<TestPdfPage>& pages) {
  // Collect the non-ASCII characters: each gets a CID in the Type0 font.
  std::map<uint, int> cids;
  // A text is drawn in one font, so a single non-ASCII character sends the whole text to the CID
  // font and its ASCII characters get CIDs too: "a中" alone gives a=1 and 中=2.
  for (const auto& p : pages)
    for (const auto& t : p.texts)
      if (!is_ascii(t.text))
        for (uint cp : t.text.toUcs4())
          if (!cids.count(cp)) {
            // Numbers follow first appearance and begin at 1, which leaves CID 0 unassigned.
            const int next = static_cast<int>(cids.size()) + 1;
            cids[cp] = next;
          }

  std::vector<QByteArray> objects;  // object n is objects[n-1]
  // Returns the 1-based object number, the one that "n 0 R" references use.
  auto add = [&](const QByteArray& body) {
    objects.push_back(body);
    return static_cast<int>(objects.size());
  };
  // The catalog and the page tree only reserve their numbers here: each page names its parent, but
  // the list of kids is known only after the page loop. Both bodies are filled in below it.
  const int catalog = add("");
  const int pages_obj = add("");
  const int font1 = add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  QByteArray cmap =
      "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
      "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
      "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
      "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
  if (!cids.empty()) {
    cmap += QByteArray::number(static_cast<int>(cids.size())) + " beginbfchar\n";
    for (const auto& [cp, cid] : cids) {
      // A code point above U+FFFF becomes a surrogate pair and so eight hex digits: U+20000 gives
      // D840DC00.
      QString utf16 = QString::fromUcs4(reinterpret_cast<const char32_t*>(&cp), 1);
      QByteArray hex;
      for (QChar c : utf16) hex += QByteArray::number(c.unicode(), 16).rightJustified(4, '0').toUpper();
      cmap += "<" + QByteArray::number(cid, 16).rightJustified(4, '0').toUpper() + "> <" + hex + ">\n";
    }
    cmap += "endbfchar\n";
  }
  cmap += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
  // The length counts the CMap alone, not the line break put before endstream.
  const int tounicode = add("<< /Length " + QByteArray::number(cmap.size()) + " >>\nstream\n" + cmap + "\nendstream");
  const int descriptor = add(
      "<< /Type /FontDescriptor /FontName /NotoSansCJKsc-Regular /Flags 4 /FontBBox [0 -200 1000 900] "
      "/ItalicAngle 0 /Ascent 880 /Descent -120 /CapHeight 700 /StemV 80 >>");
  const int cidfont = add("<< /Type /Font /Subtype /CIDFontType2 /BaseFont /NotoSansCJKsc-Regular "
                          "/CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> "
                          "/FontDescriptor " + QByteArray::number(descriptor) + " 0 R /DW 1000 /CIDToGIDMap /Identity >>");
  const int font2 = add("<< /Type /Font /Subtype /Type0 /BaseFont /NotoSansCJKsc-Regular /Encoding /Identity-H "
                        "/DescendantFonts [" + QByteArray::number(cidfont) + " 0 R] /ToUnicode " +
                        QByteArray::number(tounicode) + " 0 R >>");

  QByteArray kids;
  for (const auto& p : pages) {
    QByteArray content;
    // Rectangles go into the stream before the texts, so text lies on top where they overlap.
    for (const auto& r : p.rects) {
      content += QByteArray::number(r.fill.redF(), 'f', 3) + " " + QByteArray::number(r.fill.greenF(), 'f', 3) + " " +
                 QByteArray::number(r.fill.blueF(), 'f', 3) + " rg " + QByteArray::number(r.x) + " " +
                 QByteArray::number(r.y) + " " + QByteArray::number(r.w) + " " + QByteArray::number(r.h) + " re f\n";
    }
    for (const auto& t : p.texts) {
      // The fill colour set by a rectangle stays in force, so without this reset the text would
      // take the last rectangle's colour.
      content += "0 0 0 rg BT ";
      if (is_ascii(t.text)) {
        content += "/F1 " + QByteArray::number(t.size) + " Tf " + QByteArray::number(t.x) + " " +
                   QByteArray::number(t.y) + " Td (" + pdf_escape(t.text).toLatin1() + ") Tj";
      } else {
        QByteArray hex;
        // Identity-H reads two-byte codes, hence four digits: CID 10 becomes 000a. The first pass
        // gave a number to each character that reaches this line, so the lookup adds nothing to
        // the map.
        for (uint cp : t.text.toUcs4()) hex += QByteArray::number(cids[cp], 16).rightJustified(4, '0');
        content += "/F2 " + QByteArray::number(t.size) + " Tf " + QByteArray::number(t.x) + " " +
                   QByteArray::number(t.y) + " Td <" + hex + "> Tj";
      }
      content += " ET\n";
    }
    const int stream = add("<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content + "endstream");
    const int page = add("<< /Type /Page /Parent " + QByteArray::number(pages_obj) + " 0 R /MediaBox [0 0 " +
                         QByteArray::number(p.width) + " " + QByteArray::number(p.height) + "] /Resources << /Font << /F1 " +
                         QByteArray::number(font1) + " 0 R /F2 " + QByteArray::number(font2) + " 0 R >> >> /Contents " +
                         QByteArray::number(stream) + " 0 R >>");
    kids += QByteArray::number(page) + " 0 R ";
  }
  // Fills the two reserved slots; object n sits at index n-1.
  objects[catalog - 1] = "<< /Type /Catalog /Pages " + QByteArray::number(pages_obj) + " 0 R >>";
  objects[pages_obj - 1] =
      "<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(static_cast<int>(pages.size())) + " >>";

  QByteArray out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::vector<int> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // The offset is taken before the object is appended, so it points at the object's own "n 0
    // obj" line. The header is 15 bytes long, so object 1 starts at 15.
    offsets.push_back(out.size());
    out += QByteArray::number(static_cast<int>(i + 1)) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const int xref = out.size();
  // The count is one more than the objects because entry 0, the head of the free list, comes
  // first.
  out += "xref\n0 " + QByteArray::number(static_cast<int>(objects.size() + 1)) + "\n0000000000 65535 f \n";
  // Each entry must be exactly 20 bytes, which is why the offset is padded to ten digits and a
  // space stands before the line break: 15 becomes 0000000015.
  for (int off : offsets) out += QByteArray::number(off).rightJustified(10, '0') + " 00000 n \n";
  out += "trailer\n<< /Size " + QByteArray::number(static_cast<int>(objects.size() + 1)) + " /Root " +
         QByteArray::number(catalog) + " 0 R >>\nstartxref\n" + QByteArray::number(xref) + "\n%%EOF\n";
  return out;
}

// Creates missing parent folders first. The path comes back whether or not the file could be
// opened.
QString write_test_file(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  if (f.open(QIODevice::WriteOnly)) f.write(bytes);
  return path;
}

QString write_test_pdf(const QString& path, const std::vector<TestPdfPage>& pages) {
  return write_test_file(path, make_test_pdf(pages));
}

QString real_document(const QString& name) {
  const QString path = QStringLiteral(OLVEN_SOURCE_DIR "/third_party/docs/") + name;
  return QFileInfo::exists(path) ? path : QString();
}

namespace {
// Gives 0 when the clock cannot be read; 1 s and 500000000 ns give 1500.
double cpu_clock_ms(clockid_t clock) {
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) return 0;
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}
}  // namespace

double thread_cpu_ms() { return cpu_clock_ms(CLOCK_THREAD_CPUTIME_ID); }

double this_process_cpu_ms() { return cpu_clock_ms(CLOCK_PROCESS_CPUTIME_ID); }

bool pump_while_working(const std::function<bool()>& pred, int cpu_ms, int wall_cap_ms) {
  const double start = this_process_cpu_ms();
  // pump_until also returns true when the CPU budget is spent, so the predicate is asked once more
  // to tell the two apart.
  return pump_until([&] { return pred() || this_process_cpu_ms() - start >= cpu_ms; }, wall_cap_ms) && pred();
}

bool pump_until(const std::function<bool()>& pred, int timeout_ms) {
  QElapsedTimer t;
  t.start();
  while (!pred() && t.elapsed() < timeout_ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Without the sleep an idle wait would spin and use up the CPU budget that pump_while_working
    // measures on this same process.
    QThread::msleep(1);
  }
  return pred();
}

int file_mode_bits(const QString& path) {
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return -1;
  // The mask drops the file type but keeps setuid, setgid and sticky: a regular file's 0100600
  // gives 0600.
  return static_cast<int>(st.st_mode & 07777);
}
