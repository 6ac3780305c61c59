/*
 * Checks the shared ownership of eu_ptr: copies raise the count, moves and swaps keep it, and the
 * last release destroys the object once. Counted and Derived record constructions and destructions
 * in static counters, which the tests compare with the holders' state.
 */
#include "EuPtr.h"

#include <gtest/gtest.h>

namespace {

struct Counted {
  static inline int alive = 0;
  static inline int destroyed = 0;
  Counted() { ++alive; }
  virtual ~Counted() {
    --alive;
    ++destroyed;
  }
  int value = 7;
};
struct Derived : Counted {
  // The base destructor runs after this one, so destroying one Derived raises both destroyed
  // counters.
  ~Derived() override { ++derived_destroyed; }
  static inline int derived_destroyed = 0;
};

class EuPtr : public ::testing::Test {
 protected:
  // The counters are static and outlive each test, so they must be reset before the next one
  // compares them.
  void SetUp() override {
    Counted::alive = 0;
    Counted::destroyed = 0;
    Derived::derived_destroyed = 0;
  }
};

}  // namespace

TEST_F(EuPtr, CopiesShareOneObjectDestroyedOnce) {
  eu_ptr<Counted> a(new Counted);
  ASSERT_TRUE(a.valid());
  {
    eu_ptr<Counted> b = a;
    eu_ptr<Counted> c;
    c = b;
    EXPECT_EQ(a.use_count(), 3);
    EXPECT_EQ(c.get(), a.get());
    c->value = 9;
    EXPECT_EQ(a->value, 9);
  }
  EXPECT_EQ(a.use_count(), 1);
  EXPECT_EQ(Counted::destroyed, 0);
  a.release();
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(Counted::destroyed, 1);
  a.release();  // empty: nothing happens
  EXPECT_EQ(Counted::destroyed, 1);
  EXPECT_EQ(Counted::alive, 0);
}

TEST_F(EuPtr, MoveAndSwapLeaveTheCountAlone) {
  eu_ptr<Counted> a(new Counted);
  eu_ptr<Counted> b(std::move(a));
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(b.use_count(), 1);
  eu_ptr<Counted> c;
  c.swap(b);
  EXPECT_FALSE(b.valid());
  EXPECT_EQ(c.use_count(), 1);
  // An assignment that released its target first would drop the only reference here and destroy
  // the object.
  c = std::move(c);  // self-move keeps the object
  EXPECT_TRUE(c.valid());
}

TEST_F(EuPtr, BaseHolderDestroysThroughVirtualDestructor) {
  eu_ptr<Derived> d(new Derived);
  eu_ptr<Counted> base = d;
  EXPECT_EQ(d.use_count(), 2);
  d.release();
  EXPECT_EQ(Counted::destroyed, 0);
  base.release();
  EXPECT_EQ(Derived::derived_destroyed, 1);
  EXPECT_EQ(Counted::destroyed, 1);
}

TEST_F(EuPtr, BorrowedPointerCopyBecomesTheOwner) {
  // Only the copy takes ownership, so the object dies with owner at the end of the inner block.
  // borrowed then still holds the old address and must not be dereferenced, and raw needs no
  // delete.
  auto* raw = new Counted;
  eu_ptr<Counted> borrowed = eu_ptr<Counted>::borrow(raw);
  EXPECT_FALSE(borrowed.valid());  // owns nothing, counts as empty
  EXPECT_EQ(borrowed.get(), raw);
  {
    eu_ptr<Counted> owner = borrowed;
    EXPECT_TRUE(owner.valid());
    EXPECT_EQ(owner.use_count(), 1);
  }
  EXPECT_EQ(Counted::destroyed, 1);
}

TEST_F(EuPtr, MakeAndEmptyHolders) {
  auto p = eu_make<Counted>();
  EXPECT_TRUE(p.valid());
  eu_ptr<Counted> none(nullptr);
  EXPECT_FALSE(none.valid());
  EXPECT_FALSE(static_cast<bool>(none));
  eu_ptr<Counted> copy_of_none = none;
  EXPECT_FALSE(copy_of_none.valid());
}
