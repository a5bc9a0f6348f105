pragma ComponentBehavior: Bound
import QtQuick
import tw

// The signed-in user: avatar, name (editable), e-mail and its confirmation,
// the badges earned, and "Sair".
Card {
    id: profile
    objectName: "profileCard"
    property bool editingName: false
    height: profileCol.implicitHeight + 40

    Column {
        id: profileCol
        width: parent.width
        spacing: 12
        Row {
            width: parent.width
            spacing: 14
            AvatarRing {
                id: avatar
                width: 64
                height: 64
                source: Backend.avatarUrl
                initial: Backend.displayName.charAt(0).toUpperCase()
                ringColor: Backend.roleColor
                animate: !Backend.liteMode
                MiniButton {
                    objectName: "changeAvatar"
                    anchors.horizontalCenter: parent.horizontalCenter
                    anchors.top: parent.bottom
                    text: "trocar"
                    onClicked: Backend.pickAvatar()
                }
            }
            Column {
                width: parent.width - avatar.width - logoutButton.width - 28
                anchors.verticalCenter: parent.verticalCenter
                spacing: 4
                Row {
                    visible: !profile.editingName
                    spacing: 8
                    FitText {
                        objectName: "displayName"
                        width: Math.min(implicitWidth, profileCol.width - 260)
                        text: Backend.displayName
                        color: Theme.text
                        font.family: Theme.font
                        font.pixelSize: 18
                        font.bold: true
                    }
                    Badge {
                        visible: Backend.roleLabel !== ""
                        anchors.verticalCenter: parent.verticalCenter
                        text: Backend.roleLabel
                        tint: Backend.roleColor
                    }
                    MiniButton {
                        objectName: "editName"
                        anchors.verticalCenter: parent.verticalCenter
                        text: "✎"
                        onClicked: {
                            nameField.text = Backend.displayName
                            profile.editingName = true
                        }
                    }
                }
                Row {
                    visible: profile.editingName
                    spacing: 8
                    Field {
                        id: nameField
                        objectName: "nameField"
                        width: 220
                        maximumLength: 24
                        placeholderText: "Seu nome (2–24 caracteres)"
                        onAccepted: saveName.clicked()
                    }
                    MiniButton {
                        id: saveName
                        objectName: "saveName"
                        anchors.verticalCenter: parent.verticalCenter
                        text: "salvar"
                        onClicked: {
                            Backend.setDisplayName(nameField.text)
                            profile.editingName = false
                        }
                    }
                    MiniButton {
                        anchors.verticalCenter: parent.verticalCenter
                        text: "cancelar"
                        onClicked: profile.editingName = false
                    }
                }
                FitText {
                    objectName: "accountEmail"
                    width: parent.width
                    text: Backend.email
                    color: Theme.muted
                    font.family: Theme.font
                    font.pixelSize: 13
                }
            }
            GhostButton {
                id: logoutButton
                objectName: "logoutButton"
                anchors.verticalCenter: parent.verticalCenter
                text: "Sair"
                onClicked: Backend.logout()
            }
        }
        Item { width: 1; height: 8 }
        Row {
            objectName: "verifyRow"
            visible: !Backend.emailVerified
            spacing: 8
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: "Confirme seu email:"
                color: Theme.warn
                font.family: Theme.font
                font.pixelSize: 13
            }
            Field {
                id: codeField
                objectName: "verifyCode"
                width: 130
                maximumLength: 6
                placeholderText: "código"
                inputMethodHints: Qt.ImhDigitsOnly
            }
            MiniButton {
                objectName: "verifyButton"
                anchors.verticalCenter: parent.verticalCenter
                text: "confirmar"
                onClicked: Backend.verifyEmail(codeField.text)
            }
            MiniButton {
                objectName: "resendVerify"
                anchors.verticalCenter: parent.verticalCenter
                text: "reenviar"
                onClicked: Backend.sendVerify()
            }
        }
        Text {
            text: "Conquistas — " + Backend.earnedBadges.length
            color: Theme.muted
            font.family: Theme.font
            font.pixelSize: 12
        }
        Flow {
            width: parent.width
            spacing: 6
            Repeater {
                model: Backend.earnedBadges
                delegate: Badge {
                    id: earnedChip
                    required property var modelData
                    text: earnedChip.modelData.label ?? ""
                    tint: Theme.accent
                }
            }
        }
    }
}
