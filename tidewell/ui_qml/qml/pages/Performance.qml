import QtQuick
import tw

PageBase {
    objectName: "performancePage"
    PageHeader {
        kicker: "06 · PC BOOST"
        title: "Performance"
    }
}
