#include <gtest/gtest.h>
#include "RefServer.h"
TEST(RefServer, Starts) {
    refserver::RefServerConfig c; c.log = nullptr;
    refserver::RefServer s(c);
    std::string e;
    ASSERT_TRUE(s.Start(&e)) << e;
    s.Stop();
}
