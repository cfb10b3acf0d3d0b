// The recording fake that the bridge tests stand on: call lines, failures and
// blocked calls behave as its header promises.
#include <gtest/gtest.h>

#include <thread>

#include "Imports/QLComManager.h"
#include "support/FakeComponent.h"
#include "support/TestHttp.h"

namespace {

// Uses one fake through its manager and compares the complete call log, so an additional call or a
// changed order fails the test.
TEST(FakeComponent, RecordsCallsAsDocumented) {
  auto fake = TFakeComponent::Create();
  fake->Specimens = {{{'B', 'M'}, {}, false}};
  TQLComManager manager(fake->Factory());
  auto core = manager.QlxCore();
  std::string message;
  core->Execute("doc.pdf", 1, 1, "BiometricData=1;", message);
  core->Memory()->LoadDocumentFromBuffer({1, 2, 3});
  core->Memory()->Specimens()->Item(0)->HasPhoto();
  TqlxCertificateToken token;
  token.CertificateName = "Alice";
  core->GetCertificates(token, message);
  TqlxDisplayImages slides;
  slides.AddFromFile("/a.png", ifPng);
  manager.QlxDisplayManager()->ShowSlides(slides, 10);
  // The SetEventsResourcesOptimized line comes from asking the manager for the core, not from a
  // call made here. Getters are logged at every use, hence Core.Memory twice. Byte arrays appear
  // by length and the slide as its path and format number.
  EXPECT_EQ(fake->Calls(), (std::vector<std::string>{
                               "Factory.CreateCore",
                               "Core.SetEventsResourcesOptimized(true)",
                               "Core.Execute(doc.pdf, 1, 1, BiometricData=1;)",
                               "Core.Memory",
                               "Memory.LoadDocumentFromBuffer(<3 bytes>)",
                               "Core.Memory",
                               "Memory.Specimens",
                               "Specimens.Item(0)",
                               "Specimen.HasPhoto",
                               "Core.GetCertificates(Token(-1, Alice, , ))",
                               "Factory.CreateDisplayManager",
                               "DisplayManager.ShowSlides(Slides(/a.png:3), 10)",
                           }));
  // The match is on the start of the line, so "Memory.Specimens" and the other Memory lines do not
  // count.
  EXPECT_EQ(fake->CallsStartingWith("Core.Memory").size(), 2u);
  EXPECT_EQ(fake->CountOf("Core.Memory"), 2);
  ASSERT_TRUE(fake->Document.has_value());
  EXPECT_EQ(*fake->Document, (TqlxBytes{1, 2, 3}));
}

TEST(FakeComponent, FailuresAndBlockedCalls) {
  auto fake = TFakeComponent::Create();
  TQLComManager manager(fake->Factory());
  auto core = manager.QlxCore();
  fake->FailOn("Core.Version", "component gone");
  EXPECT_THROW(core->Version(), EOleException);
  EXPECT_EQ(fake->CountOf("Core.Version"), 1);  // recorded before it fails
  fake->ClearFailures();
  EXPECT_EQ(core->Version(), "1.0.0");

  // The block is set before the thread starts; otherwise Execute could finish before there was
  // anything to hold it.
  fake->BlockOn("Core.Execute");
  std::string message;
  // The thread writes to message by reference, so this thread must leave it alone until the join.
  std::thread signer([&] { core->Execute("a.pdf", 1, 1, "", message); });
  // Waiting here makes sure Execute is really being held when the next call is made, so that call
  // proves the fake does not lock out others.
  ASSERT_TRUE(fake->WaitUntilBlocked("Core.Execute"));
  EXPECT_EQ(core->LastErrorCode(), 0);  // other calls go on meanwhile
  // Release has to come before join, or the join would wait forever on the held call.
  fake->Release("Core.Execute");
  signer.join();
  // CountOf takes a full call line with its arguments as well as a bare method name.
  EXPECT_EQ(fake->CountOf("Core.Execute(a.pdf, 1, 1, )"), 1);
}

TEST(FakeComponent, SavesWriteRealFiles) {
  auto fake = TFakeComponent::Create();
  // Just the signed document is set. Saving it writes these two bytes, while saving the plain
  // document, which was never loaded, throws.
  fake->SignedDocument = TqlxBytes{'%', 'P'};
  TQLComManager manager(fake->Factory());
  TTempDir dir;
  auto memory = manager.QlxCore()->Memory();
  memory->SaveSignedDocumentToFile(dir.Path() + "s.pdf");
  EXPECT_EQ(ReadFile(dir.Path() + "s.pdf"), "%P");
  EXPECT_THROW(memory->SaveDocumentToFile(dir.Path() + "d.pdf"), EOleException);
}

}  // namespace
