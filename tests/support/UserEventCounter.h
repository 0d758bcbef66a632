#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

namespace Brenvik::Test {

// Counts the user events delivered anywhere in the application: the scheduler's posted requests.
// Lives on the main thread, like the application object it filters.
class UserEventCounter : public QObject {
public:
    UserEventCounter() { QCoreApplication::instance()->installEventFilter(this); }
    ~UserEventCounter() override { QCoreApplication::instance()->removeEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::User)
            ++count;
        return false;
    }
};

} // namespace Brenvik::Test
