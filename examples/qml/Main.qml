import QtQuick
import QtQuick.Controls

ApplicationWindow {
    id: root
    width: 640
    height: 360
    visible: true
    title: "Downloads"

    readonly property var stateNames: ["Queued", "Connecting", "Receiving", "Paused", "Waiting to retry",
                                       "Finished", "Failed", "Cancelled"]
    property string notice: ""

    function add(url) {
        notice = ""
        downloads.DownloadTo(url, saveDir)
    }
    function pauseRow(row) {
        if (!downloads.RequestPause(downloadModel.urlAt(row)))
            notice = "This download cannot pause."
    }
    function resumeRow(row) { downloads.Resume(downloadModel.urlAt(row)) }
    function cancelRow(row) { downloads.Cancel(downloadModel.urlAt(row)) }

    header: Row {
        spacing: 6
        padding: 6
        TextField {
            id: urlField
            width: root.width - addButton.width - 24
            placeholderText: "https://example.org/file.zip"
            onAccepted: addButton.clicked()
        }
        Button {
            id: addButton
            text: "Download"
            onClicked: { root.add(urlField.text); urlField.clear() }
        }
    }

    ListView {
        id: list
        objectName: "list"
        anchors.fill: parent
        model: downloadModel
        delegate: Column {
            width: list.width
            padding: 6
            spacing: 2
            Label { text: model.url + "  —  " + root.stateNames[model.state] }
            Row {
                spacing: 6
                ProgressBar {
                    width: list.width / 3
                    value: Math.max(0, model.progress)
                    indeterminate: model.progress < 0 && model.state < 5
                }
                Label {
                    objectName: "detail"
                    text: model.state === 6 ? model.reason
                        : model.state === 5 ? model.file
                        : model.bytesReceived + " of " + (model.bytesTotal < 0 ? "?" : model.bytesTotal) + " bytes"
                }
            }
            Row {
                spacing: 6
                Button { text: "Pause"; enabled: model.canPause; onClicked: root.pauseRow(index) }
                Button { text: "Resume"; enabled: model.state === 3; onClicked: root.resumeRow(index) }
                Button { text: "Cancel"; enabled: model.state < 5; onClicked: root.cancelRow(index) }
            }
        }
    }

    footer: Label { padding: 6; text: root.notice }
}
