// A filled-in form and a page of notes exported: the text keeps pdftotext's words (the field
// values, the list's entries, the button's caption, the notes) and the page images are what
// pdftoppm draws at the same size.
#include <gtest/gtest.h>

#include <QImage>

#include "export/media_fakes.h"
#include "export/save_as_page_files.h"
#include "support/form_pdfs.h"
#include "support/test_support.h"

namespace {

bool peers_present() {
  for (const char* tool : {"/usr/bin/pdftoppm", "/usr/bin/pdftotext"}) {
    if (peer_tool_present(QString::fromLatin1(tool))) continue;
    if (peer_tools_required()) ADD_FAILURE() << tool << " is missing";
    return false;
  }
  return true;
}

}  // namespace

TEST(FormExport, AFormAndItsNotesKeepPopplersWordsAsTextAndItsPicturesAsImages) {
  if (!peers_present()) GTEST_SKIP() << "poppler's tools are not installed";
  const QString dir = make_test_dir("form_export");
  const QString pdf = write_test_file(dir + "/form.pdf", make_form_and_notes_pdf());

  SaveAsExportRequest text;
  text.pdf_path = pdf;
  text.file_path = dir + "/form.txt";
  text.text_layer_form = [](const QString& t) { return t; };
  auto saved = run_txt_worker(text);
  ASSERT_TRUE(saved->done) << saved->error.toStdString();
  const QString ours = read_text_file(text.file_path);
  EXPECT_GE(kept_word_share(ours, poppler_text(pdf)), 0.95) << ours.toStdString();

  SaveAsImageRequest images;
  images.pdf_path = pdf;
  images.save_dir = dir + "/images";
  images.base_name = QStringLiteral("form");
  images.save_format = QStringLiteral("png");
  auto drawn = run_media_worker(make_save_as_worker<SaveAsImageWorker>(images));
  ASSERT_TRUE(drawn->image) << drawn->error.toStdString();
  EXPECT_EQ(drawn->image->success_count, 2);
  for (const int page : {0, 1}) {
    const QImage picture(images.save_dir + "/" + save_as_page_file_name("form", page, "png"));
    ASSERT_FALSE(picture.isNull()) << page;
    EXPECT_LT(differing_block_share(picture, poppler_page_picture(pdf, page, picture.size())), 0.02) << "page " << page;
  }
}
