/*
 * Checks how sound files are named, shown and ordered: file names are taken from paths, paths are
 * made relative to a library folder, lists are sorted, and labels are reduced to plain lower-case
 * text. The cases work on strings alone and need no files on disk.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/downloads/Listing.h"

using namespace qm::shell::downloads;

TEST(Listing, NamesAndRelativeText) {
  EXPECT_EQ(SceneSoundDir("/lib"), "/lib/sound/scene");
  struct Name {
    std::string path, name;
  };
  // Trailing slashes and "." are skipped, while ".." and the root have no name. A name that is not
  // valid UTF-8 gives an empty string, not a repaired one.
  const Name names[] = {{"/a/b.mp3", "b.mp3"}, {"a/b/", "b"}, {"a/b/.", "b"}, {"/a/..", ""},
                        {"/", ""},             {"", ""},       {"/a/\xff.mp3", ""}};
  for (const Name& n : names) EXPECT_EQ(PathFileNameString(n.path), n.name) << n.path;

  EXPECT_EQ(RelativePathString("/lib", "/lib/sound/scene/x.mp3"), "sound/scene/x.mp3");
  EXPECT_EQ(RelativePathString("/lib/", "/lib//sound/./x.mp3"), "sound/x.mp3");
  EXPECT_EQ(RelativePathString("/lib", "/other/x.mp3"), "/other/x.mp3");
  // Whole path components are compared, so "/library" is not inside "/lib". A path outside the
  // base comes back in full.
  EXPECT_EQ(RelativePathString("/lib", "/library/x.mp3"), "/library/x.mp3");
  EXPECT_EQ(RelativePathString("/lib", "/x/\xff.mp3"), "/x/\xef\xbf\xbd.mp3");
}

TEST(Listing, OrderByFileName) {
  EXPECT_TRUE(CompareFileNames("/x/A.mp3", "/y/b.mp3"));
  EXPECT_FALSE(CompareFileNames("/y/b.mp3", "/x/A.mp3"));
  EXPECT_TRUE(CompareFileNames("/x/a.mp3", "/y/B.mp3"));
  // Neither order is less, so names that differ only in case are equal to the sort.
  EXPECT_FALSE(CompareFileNames("/x/Rain.mp3", "/y/rain.mp3"));
  EXPECT_FALSE(CompareFileNames("/y/rain.mp3", "/x/Rain.mp3"));
  std::vector<std::string> entries = {"/1/rain.mp3", "/2/b.mp3", "/3/Rain.mp3", "/4/..", "/5/A.mp3", "/6/rain.mp3"};
  SortLocalEntries(entries);
  // The three rain entries keep their input order 1, 3, 6, so the sort must be stable. The entry
  // without a name comes first.
  EXPECT_EQ(entries, (std::vector<std::string>{"/4/..", "/5/A.mp3", "/2/b.mp3", "/1/rain.mp3", "/3/Rain.mp3", "/6/rain.mp3"}));
}

TEST(Listing, CollectChars) {
  struct Case {
    std::string in, out;
  };
  // Whitespace, hyphens and underscores are dropped, and an invalid byte becomes U+FFFD.
  const Case cases[] = {
      {"Male To-Female_2", "maletofemale2"},
      {" \t\u3000 ", ""},
      {"\u0130stanbul", "i\u0307stanbul"},  // full lower case: two characters
      {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c3"},  // each character alone: no final sigma
      {"\u00c5ngstr\u00f6m \u212a", "\u00e5ngstr\u00f6mk"},
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},  // U+10400 outside the BMP
      {"a\xff" "B", "a\xef\xbf\xbd" "b"},
  };
  for (const Case& c : cases) EXPECT_EQ(CollectChars(c.in), c.out) << c.in;
}
