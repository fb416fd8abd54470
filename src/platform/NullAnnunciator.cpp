/*
 * update only picks the shown state through the shared helper, once init has stored a manager.
 */
#include "platform/NullAnnunciator.h"

#include "platform/AnManager.h"

void NullAnnunciator::update()
{
    if (manager_ != nullptr)
        chooseShownState(*manager_, "switching NullAnnunciator state",
                         "NullAnnunciator::update() - error: no LED state defined");
}
