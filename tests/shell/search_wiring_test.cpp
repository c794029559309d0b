// The search controller in the real window: the clearing's audio names follow the speech
// engine's, and the window's routes reach the controller.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QPushButton>

#include "core/cache_names.h"
#include "readaloud/tts_rules.h"
#include "readaloud/tts_system.h"
#include "search/cache_clearing.h"
#include "search/search_controller.h"
#include "shell/pdf_viewer.h"
#include "support/fake_user_prompts.h"
#include "support/test_support.h"
#include "support/viewer_support.h"

// Checks two joints between parts that are used separately: the search side's audio clearing has
// to recognise the file names that the speech side gives its cached audio, and a click on the find
// button has to reach the window's search controller. The first test calls only naming functions,
// with paths chosen to be awkward; the second needs a window with a document open.
TEST(SearchWiring, ClearingFindsTheAudioTheSpeechEngineNames) {
  EXPECT_STREQ(AUDIO_CACHE_DIR_NAME, TTS_CACHE_DIR_NAME);
  for (const QString& path : {QString("/d/report.pdf"), QString("/d/我的 a:b.v1.pdf"), QString("/d/x*y?.epub"),
                              "/d/" + QString(80, QChar(0x6587)) + ".pdf"}) {
    TTSFileInfo info{QFileInfo(path).fileName(), path, 11};
    const auto name = tts_audio_cache_name(info, "zh-CN-XiaoxiaoNeural", "-15%", TTSOcrSettings{});
    ASSERT_TRUE(name);
    EXPECT_EQ(audio_cache_document_name(path), tts_clean_filename(info.filename));
    const QString hash = document_path_hash(document_cache_identity(path));
    EXPECT_TRUE(is_document_audio_file_name(*name, audio_cache_document_name(path), hash)) << name->toStdString();
    // "/e" + path keeps the file name and changes only the folder, so the document name still
    // matches and the path hash alone must turn the audio away.
    EXPECT_FALSE(is_document_audio_file_name(*name, audio_cache_document_name(path),
                                             document_path_hash(document_cache_identity("/e" + path))));
  }
}

TEST(SearchWiring, FindButtonOpensTheDialogOfTheCurrentDocument) {
  FakeUserPrompts prompts;
  PDFViewer w;
  prompts.parent_widget = &w;
  w.use_prompts(prompts);
  add_document_tab(w, write_test_pdf(make_test_dir("search_wiring") + "/a.pdf", {TestPdfPage{}}));
  // Qt ignores click() on a disabled button, so the button is enabled by hand first.
  w.toolbar().search_doc_btn->setEnabled(true);
  w.toolbar().search_doc_btn->click();
  ASSERT_NE(w.search_controller().search_dialog(), nullptr);
  EXPECT_TRUE(w.search_controller().search_dialog()->isVisible());
}
